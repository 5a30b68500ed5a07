// BLF: the analysers' binary log. A 144-byte file header ("LOGG": sizes,
// counts, the first and last times as local SYSTEMTIMEs), then objects
// ("LOBJ": header size, version, object size, type), most of them
// LOG_CONTAINERs whose body, zlib-compressed or not, holds the frames'
// objects; an object may run on into the next container. A frame's time is
// its offset (10 µs or 1 ns units, as its flags say) from the file's start.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "log_format.h"
#include "text_lines.h"

namespace zarazoz::logs {

namespace {

// The object types Object() turns into frames, and the container type that NextContainer()
// unpacks. An object of another type is stepped over by its size, so new kinds of object do not
// stop the reading.
constexpr std::uint32_t kCanMessage = 1, kLogContainer = 10, kCanErrorExt = 73, kCanMessage2 = 86,
                        kCanFdMessage = 100, kCanFdMessage64 = 101;
// Also where BlfWriter starts its file size and uncompressed counts, since the header is part of
// both.
constexpr std::uint32_t kFileHeaderSize = 144;
constexpr std::size_t kContainerData = 128 * 1024;  // what a container holds, uncompressed
// A container that says it holds more than this is damaged, not big (the
// writers' containers hold 128 kB): what a file says it holds is never
// taken on its word beyond this.
constexpr std::uint32_t kMostContainer = 16 * 1024 * 1024;
// Bit 31 of a stored identifier marks the 29-bit form; Object() strips it from the number and
// Write() puts it back.
constexpr std::uint32_t kExtendedFlag = 0x80000000u;

// Put together byte by byte, low byte first, so neither the host's byte order nor the alignment of
// p matters: 10 27 gives 0x2710, which is 10000. The caller has checked that the bytes are there.
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const unsigned char* p) {
    // Widened before shifting: a top byte of 0x80 or more, shifted by 24 as a plain int, would run
    // into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t U64(const unsigned char* p) { return U32(p) | static_cast<std::uint64_t>(U32(p + 4)) << 32; }

// Appends a value low byte first, in as many bytes as T has. The callers name T outright because
// it fixes the width of the field: Put<std::uint16_t>(out, 32) writes 20 00, while a bare 32 would
// be an int and shift every later field.
template <class T>
void Put(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof value; ++i) out += static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
}

// SYSTEMTIME: year, month, weekday, day, hour, minute, second, milliseconds.
std::int64_t SystemTimeUs(const unsigned char* p) {
    // The weekday at p + 4 is skipped, as the date already settles it.
    const int year = U16(p), month = U16(p + 2), day = U16(p + 6);
    // A date that cannot be right, such as sixteen zero bytes, gives 0. The frames' times are then
    // their bare offsets, counted from 0.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31) return 0;
    return LocalToUs(year, month, day, U16(p + 8), U16(p + 10), U16(p + 12), static_cast<std::int64_t>(U16(p + 14)) * 1000);
}

// The inverse of SystemTimeUs, down to the millisecond. A time of 0 or less becomes sixteen zero
// bytes, which SystemTimeUs reads back as 0.
void PutSystemTime(std::string& out, std::int64_t us) {
    if (us <= 0) {
        out.append(16, '\0');
        return;
    }
    const LocalTime t = UsToLocal(us);
    for (int v : {t.year, t.month, t.weekday, t.day, t.hour, t.minute, t.second, static_cast<int>(t.fraction_us / 1000)}) {
        Put<std::uint16_t>(out, static_cast<std::uint16_t>(v));
    }
}

// Reads a log once from front to back without seeking. Next() takes objects out of data_, a window
// on the unpacked stream; when the window holds no whole object, NextContainer() reads one more
// object from the file and Keep() joins its bytes to what is left. Object() then decodes a frame,
// or says that the object is none.
class BlfReader final : public LogReader {
public:
    BlfReader(std::FILE* in, std::string path) : in_(in), path_(std::move(path)) {}

    // Gives the next frame, going past objects that are no frames. Here kFrame from
    // NextContainer() only means that data_ has grown, so the loop looks again from pos_; kEnd and
    // kError are handed to the caller.
    Got Next(BusFrame& f) override {
        if (!started_ && !Start()) return Got::kError;
        for (;;) {
            // Sixteen bytes are the least an object header takes. When the file ends with fewer
            // left over, they count as padding and the log ends normally.
            if (pos_ + 16 > data_.size()) {
                const Got more = NextContainer();
                if (more != Got::kFrame) return more;
                continue;
            }
            // The next object, after the padding its writer left (up to 8 bytes).
            std::size_t at = pos_;
            while (at < pos_ + 8 && at + 4 <= data_.size() && std::memcmp(&data_[at], "LOBJ", 4) != 0) ++at;
            // The window ended during the search. pos_ has not moved, so the search starts again
            // from the same place once more bytes are joined on.
            if (at + 4 > data_.size()) {
                const Got more = NextContainer();
                if (more != Got::kFrame) return more;
                continue;
            }
            // The search covers offsets 0 to 8 from pos_. With no signature there the place in the
            // stream is lost, and reading on would take data for headers.
            if (std::memcmp(&data_[at], "LOBJ", 4) != 0) return Fail(container_at_, "an object without its signature");
            if (at + 16 > data_.size()) {
                const Got more = NextContainer();
                if (more != Got::kFrame) return more;
                continue;
            }
            // Points into data_, so it holds only until the next Keep(), which may move the bytes.
            // Object() does not call Keep().
            const unsigned char* o = &data_[at];
            const std::uint16_t header_size = U16(o + 4), version = U16(o + 6);
            const std::uint32_t size = U32(o + 8), type = U32(o + 12);
            // Keeps size - header_size in Object() from wrapping below zero, and makes pos_ move
            // on by at least 16 bytes, so the loop cannot stand still.
            if (size < 16 || header_size < 16 || header_size > size) return Fail(container_at_, "an object of a wrong size");
            if (at + size > data_.size()) {  // it goes on in the next container
                // Moves past the padding first, so that Keep() drops it and the unfinished object
                // starts the new window.
                pos_ = at;
                const Got more = NextContainer();
                // The end of the file is an error here, unlike above: a header has promised more
                // bytes than came.
                if (more != Got::kFrame) return more == Got::kEnd ? Fail(container_at_, "the last object is cut short") : more;
                continue;
            }
            // Set before decoding, so the object is behind us whatever Object() returns.
            pos_ = at + size;
            const Got got = Object(o, header_size, version, size, type, f);
            if (got == Got::kEnd) continue;  // an object that is no frame
            return got;
        }
    }

private:
    // Records the message and returns kError, so that a caller can fail in one statement. For
    // objects inside a container the offset is the container's, because a place in unpacked data
    // has no byte of its own in the file.
    Got Fail(std::uint64_t offset, const std::string& what) {
        error_ = path_ + ": byte " + std::to_string(offset) + ": " + what;
        return Got::kError;
    }

    // Reads the file header's first 72 bytes, which end with the two times, and keeps just the
    // start time, at byte 40. The sizes and counts are not used: the objects are read until the
    // file ends.
    bool Start() {
        started_ = true;
        unsigned char h[kFileHeaderSize];
        if (std::fread(h, 1, 72, in_) != 72 || std::memcmp(h, "LOGG", 4) != 0) {
            Fail(0, "not a BLF file (no LOGG header)");
            return false;
        }
        const std::uint32_t size = U32(h + 4);
        // The lower bound keeps size - 72 from wrapping round; the upper one limits how much a
        // damaged header can make the loop below skip.
        if (size < 72 || size > 4096) {
            Fail(4, "a file header of " + std::to_string(size) + " bytes");
            return false;
        }
        start_us_ = SystemTimeUs(h + 40);
        // Read byte by byte instead of seeking, so the input may also be a pipe.
        for (std::uint32_t skip = size - 72; skip > 0; --skip) {
            if (std::getc(in_) == EOF) {
                Fail(72, "the file header is cut short");
                return false;
            }
        }
        offset_ = size;
        return true;
    }

    // The next container's objects after what is left of the last: kFrame
    // when there are more bytes to look at.
    Got NextContainer() {
        for (;;) {
            unsigned char h[16];
            const std::size_t n = std::fread(h, 1, sizeof h, in_);
            if (n == 0) {
                // fread gives 0 both at the end and on a failure; without this check a failed read
                // would pass for a complete log.
                if (std::ferror(in_)) return Fail(offset_, "cannot read the file");
                return Got::kEnd;
            }
            // Kept apart from offset_, which moves past the object below, so that later errors
            // still name where it began.
            container_at_ = offset_;
            if (n < sizeof h) return Fail(offset_, "the file ends inside an object's header");
            if (std::memcmp(h, "LOBJ", 4) != 0) return Fail(offset_, "not an object (no LOBJ)");
            const std::uint32_t size = U32(h + 8), type = U32(h + 12);
            // The size counts the 16 bytes just read, so a smaller one would make size - 16 wrap
            // to a huge length.
            if (size < 16 || size > kMostContainer) return Fail(offset_, "an object of " + std::to_string(size) + " bytes");
            // Read as it comes, a MB at a time: a short file allocates no more than it has.
            body_.clear();
            for (std::size_t left = size - 16; left > 0;) {
                const std::size_t step = std::min<std::size_t>(left, 1 << 20), at = body_.size();
                body_.resize(at + step);
                if (std::fread(body_.data() + at, 1, step, in_) != step) {
                    return Fail(offset_, "the file ends inside an object of " + std::to_string(size) + " bytes");
                }
                left -= step;
            }
            // The size in the header leaves the padding out, so the padding is counted separately
            // below.
            offset_ += size;
            // Padding after it, as the writers put it.
            for (std::uint32_t pad = size % 4; pad > 0; --pad) {
                const int c = std::getc(in_);
                if (c == EOF) break;
                if (c == 'L') {  // no padding after all: the next object's signature
                    std::ungetc(c, in_);
                    break;
                }
                ++offset_;
            }
            if (type != kLogContainer) {
                // A frame object outside a container is read where it stands.
                std::vector<unsigned char> whole(h, h + 16);
                whole.insert(whole.end(), body_.begin(), body_.end());
                Keep(whole.data(), whole.size());
                return Got::kFrame;
            }
            // The container's own header: the method at byte 0, the unpacked size at byte 8, the
            // data from byte 16.
            if (body_.size() < 16) return Fail(container_at_, "a container without its header");
            const std::uint16_t method = U16(body_.data());
            const std::uint32_t uncompressed = U32(body_.data() + 8);
            const unsigned char* packed = body_.data() + 16;
            const std::size_t packed_size = body_.size() - 16;
            // Stored as it is: the length comes from the object's size, and the unpacked size it
            // states is not looked at.
            if (method == 0) {
                Keep(packed, packed_size);
                return Got::kFrame;
            }
            if (method != 2) return Fail(container_at_, "a container compressed by method " + std::to_string(method));
            if (uncompressed > kMostContainer) return Fail(container_at_, "a container that says it holds " + std::to_string(uncompressed) + " bytes");
            unpacked_.resize(uncompressed);
            // Goes in as the room there is and comes back as the bytes written. Both the result
            // code and the count must agree, since a stream that ends early with Z_OK would
            // otherwise leave zeros in the window.
            uLongf got = uncompressed;
            const int z = uncompress(unpacked_.data(), &got, packed, static_cast<uLong>(packed_size));
            if (z != Z_OK || got != uncompressed) {
                return Fail(container_at_, "a compressed container that does not inflate (" +
                                               std::string(z == Z_DATA_ERROR ? "corrupted" : z == Z_BUF_ERROR ? "cut short or too long" : "zlib error") + ")");
            }
            Keep(unpacked_.data(), got);
            return Got::kFrame;
        }
    }

    // What is left of the data, then `n` more bytes.
    void Keep(const unsigned char* bytes, std::size_t n) {
        // Drops what Next() has used, so the window holds little more than a container and the
        // tail before it: with 131072 bytes and pos_ at 131000, 72 stay. This invalidates pointers
        // into data_, and `bytes` must not point there either.
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(std::min(pos_, data_.size())));
        pos_ = 0;
        data_.insert(data_.end(), bytes, bytes + n);
    }

    // Decodes one whole object, with `size` bytes available at o. kEnd here means "not a frame, go
    // on", not the end of the log. An object that is skipped leaves f alone; one that fails later
    // may leave it half filled.
    Got Object(const unsigned char* o, std::uint16_t header_size, std::uint16_t version, std::uint32_t size,
               std::uint32_t type, BusFrame& f) {
        if (type != kCanMessage && type != kCanMessage2 && type != kCanErrorExt && type != kCanFdMessage &&
            type != kCanFdMessage64) {
            return Got::kEnd;
        }
        if (version != 1 && version != 2) return Got::kEnd;
        // The fields after the first 16 bytes: version 1 makes a header of 32 bytes, version 2 one
        // of 40. Both have the flags at byte 16 and the time stamp at byte 24, so one pair of
        // reads serves both.
        const std::size_t fields = version == 1 ? 16 : 24;
        if (header_size < 16 + fields) return Fail(container_at_, "an object header cut short");
        const std::uint32_t flags = U32(o + 16);
        const std::uint64_t stamp = U64(o + 24);
        // The body starts where the header says it ends, not at a fixed 32 or 40, so a longer
        // header is stepped over.
        const unsigned char* b = o + header_size;
        const std::size_t body = size - header_size;
        // Clears what the last frame left, as the branches below set only the fields their object
        // type has.
        f = BusFrame{};
        // Flags of 1 count in 10 µs units, so a stamp of 12345 is 123450 µs. Other values are
        // taken as nanoseconds, where 12345678 becomes 12345 µs and the rest below a microsecond
        // is dropped.
        const std::int64_t offset_us = flags == 1 ? static_cast<std::int64_t>(stamp * 10) : static_cast<std::int64_t>(stamp / 1000);
        f.time_us = start_us_ + offset_us;
        const auto channel = [&](unsigned c) { f.channel = std::to_string(c); };
        // The identifier with its 29-bit flag.
        const auto identifier = [&](std::uint32_t id) {
            f.extended = (id & kExtendedFlag) != 0;
            f.id = id & 0x1FFFFFFF;
        };
        if (type == kCanMessage || type == kCanMessage2) {
            // Eight bytes of fields and eight of data, so the copy below stays inside the body for
            // any length up to 8.
            if (body < 16) return Fail(container_at_, "a CAN message cut short");
            channel(U16(b));
            const std::uint8_t mflags = b[2];
            identifier(U32(b + 4));
            f.remote = (mflags & 0x80) != 0;
            f.tx = (mflags & 0x01) != 0;
            // The length byte may say more than 8, so it is capped before it is used to copy. A
            // remote frame keeps its length, the number of bytes asked for, but gets no data.
            f.length = std::min<std::uint8_t>(b[3], 8);
            if (!f.remote) std::memcpy(f.data.data(), b + 8, f.length);
            return Got::kFrame;
        }
        if (type == kCanErrorExt) {
            // The data sits at bytes 24 to 31, so 32 bytes cover the longest copy.
            if (body < 32) return Fail(container_at_, "a CAN error cut short");
            channel(U16(b));
            f.error = true;
            identifier(U32(b + 16));
            f.length = std::min<std::uint8_t>(b[10], 8);
            std::memcpy(f.data.data(), b + 24, f.length);
            return Got::kFrame;
        }
        if (type == kCanFdMessage) {
            // The data field starts at byte 20 and has room for 64 bytes, hence 84 whatever the
            // frame's length.
            if (body < 84) return Fail(container_at_, "a CAN FD message cut short");
            channel(U16(b));
            const std::uint8_t mflags = b[2], fd_flags = b[13];
            identifier(U32(b + 4));
            f.remote = (mflags & 0x80) != 0;
            f.tx = (mflags & 0x01) != 0;
            f.fd = (fd_flags & 0x1) != 0;
            f.brs = (fd_flags & 0x2) != 0;
            f.esi = (fd_flags & 0x4) != 0;
            // This object type can also carry a classic frame; without the FD flag the cap falls
            // to 8.
            f.length = std::min<std::uint8_t>(b[14], f.fd ? 64 : 8);
            if (!f.remote) std::memcpy(f.data.data(), b + 20, f.length);
            return Got::kFrame;
        }
        // CAN_FD_MESSAGE_64: 40 bytes of fields, then the data.
        if (body < 40) return Fail(container_at_, "a CAN FD message cut short");
        channel(b[0]);
        const std::uint8_t valid = std::min<std::uint8_t>(b[2], 64);
        const std::uint32_t fd_flags = U32(b + 12);
        identifier(U32(b + 4));
        f.remote = (fd_flags & 0x0010) != 0;
        f.fd = (fd_flags & 0x1000) != 0;
        f.brs = (fd_flags & 0x2000) != 0;
        f.esi = (fd_flags & 0x4000) != 0;
        f.tx = b[34] != 0;
        // A classic frame logged in the FD form holds at most 8 bytes.
        f.length = f.remote ? LengthOfDlc(b[1], false) : f.fd ? valid : std::min<std::uint8_t>(valid, 8);
        if (!f.remote) {
            // Unlike in the types above, the data is as long as it says: with 12 valid bytes the
            // body must have at least 52.
            if (body < 40u + valid) return Fail(container_at_, "a CAN FD message's data cut short");
            std::memcpy(f.data.data(), b + 40, f.length);
        }
        return Got::kFrame;
    }

    // Read here but not closed, so it must stay open for as long as the reader is used.
    std::FILE* in_;
    std::string path_;
    bool started_ = false;
    std::int64_t start_us_ = 0;
    // offset_ is how far the file has been read, container_at_ where the last object read from it
    // starts.
    std::uint64_t offset_ = 0, container_at_ = 0;
    std::vector<unsigned char> body_, unpacked_, data_;
    // The first byte of data_ not yet used; Keep() sets it back to 0.
    std::size_t pos_ = 0;
};

// Collects frame objects in pending_ and cuts that stream into containers of kContainerData bytes,
// without regard to where objects end. Start() comes first, then Write() for each frame, then
// Finish(); the totals StartAgain() puts in its header are complete only after Finish().
class BlfWriter final : public LogWriter {
public:
    // A header with no counts or times yet, as long as the one from StartAgain(), so the final one
    // can take its place.
    void Start(std::string& out) override { out += FileHeader(0); }

    void Write(const BusFrame& f, std::string& out) override {
        if (objects_ == 0) {
            // The start to the millisecond (SYSTEMTIME has no finer), the offsets exact.
            start_us_ = f.time_us - ((f.time_us % 1000) + 1000) % 1000;
        }
        last_us_ = f.time_us;
        const std::uint16_t channel = static_cast<std::uint16_t>(channels_.NumberOf(f.channel.empty() ? "1" : f.channel));
        const std::uint32_t id = (f.id & 0x1FFFFFFF) | (f.extended ? kExtendedFlag : 0);
        std::string body;
        std::uint32_t type = kCanMessage;
        // Asked before f.fd, so an error frame is written as an error whatever its other flags
        // say.
        if (f.error) {
            type = kCanErrorExt;
            Put<std::uint16_t>(body, channel);
            Put<std::uint16_t>(body, 0);  // length
            Put<std::uint32_t>(body, 0);  // flags
            body += '\0';                 // ecc
            body += '\0';                 // position
            body += static_cast<char>(std::min<unsigned>(f.length, 8));
            body += '\0';
            Put<std::uint32_t>(body, 0);  // frame length
            Put<std::uint32_t>(body, id);
            Put<std::uint16_t>(body, 0);  // flags ext
            body.append(2, '\0');
            body.append(reinterpret_cast<const char*>(f.data.data()), 8);
        } else if (f.fd) {
            type = kCanFdMessage;
            Put<std::uint16_t>(body, channel);
            body += static_cast<char>(f.tx ? 0x01 : 0);
            // The DLC is a code, not a count: 12 bytes have code 9. The exact length goes in its
            // own byte further on, which is the one Object() reads.
            body += static_cast<char>(DlcOfLength(f.length));
            Put<std::uint32_t>(body, id);
            Put<std::uint32_t>(body, 0);  // frame length
            body += '\0';                 // bit count
            body += static_cast<char>(0x1 | (f.brs ? 0x2 : 0) | (f.esi ? 0x4 : 0));
            body += static_cast<char>(f.length);
            body.append(5, '\0');
            // The whole field is written even for a short frame, because this object type has a
            // fixed body of 84 bytes.
            body.append(reinterpret_cast<const char*>(f.data.data()), 64);
        } else {
            Put<std::uint16_t>(body, channel);
            body += static_cast<char>((f.remote ? 0x80 : 0) | (f.tx ? 0x01 : 0));
            body += static_cast<char>(f.length);
            Put<std::uint32_t>(body, id);
            body.append(reinterpret_cast<const char*>(f.data.data()), 8);
        }
        // A header of 32 bytes and the body: 48 in all for a classic frame, 64 for an error, 116
        // for FD. These are multiples of 4, so the objects need no padding between them.
        const std::uint32_t size = 32 + static_cast<std::uint32_t>(body.size());
        pending_ += "LOBJ";
        Put<std::uint16_t>(pending_, 32);  // header size
        Put<std::uint16_t>(pending_, 1);   // header version
        Put<std::uint32_t>(pending_, size);
        Put<std::uint32_t>(pending_, type);
        Put<std::uint32_t>(pending_, 2);  // time in nanoseconds
        Put<std::uint16_t>(pending_, 0);  // client index
        Put<std::uint16_t>(pending_, 0);  // object version
        Put<std::uint64_t>(pending_, static_cast<std::uint64_t>(f.time_us - start_us_) * 1000);
        pending_ += body;
        ++objects_;
        // With classic frames of 48 bytes, the 2731st brings pending_ to 131088; 131072 go out and
        // the last 16 bytes of that object wait for the next container.
        if (pending_.size() >= kContainerData) Container(out);
    }

    void Finish(std::string& out) override {
        while (!pending_.empty()) Container(out);
    }

    std::string StartAgain() const override { return FileHeader(file_size_); }

private:
    // A container of at most kContainerData bytes of what waits, compressed.
    void Container(std::string& out) {
        const std::size_t n = std::min(pending_.size(), kContainerData);
        // compressBound gives the most that zlib can need for n bytes, so the buffer is large
        // enough even for data that does not shrink.
        uLongf packed_size = compressBound(static_cast<uLong>(n));
        std::string packed(packed_size, '\0');
        if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &packed_size, reinterpret_cast<const Bytef*>(pending_.data()),
                      static_cast<uLong>(n), Z_DEFAULT_COMPRESSION) != Z_OK) {
            // If compression fails, the bytes are stored plainly under method 0 and no frame is
            // lost.
            packed_size = 0;
        }
        const bool stored = packed_size == 0;
        // Two headers of 16 bytes, the object's and the container's, and then the data. The
        // padding is left out.
        const std::uint32_t size = 32 + static_cast<std::uint32_t>(stored ? n : packed_size);
        const std::size_t before = out.size();
        out += "LOBJ";
        Put<std::uint16_t>(out, 16);
        Put<std::uint16_t>(out, 1);
        Put<std::uint32_t>(out, size);
        Put<std::uint32_t>(out, kLogContainer);
        Put<std::uint16_t>(out, stored ? 0 : 2);
        out.append(6, '\0');
        Put<std::uint32_t>(out, static_cast<std::uint32_t>(n));
        out.append(4, '\0');
        if (stored) {
            out.append(pending_, 0, n);
        } else {
            out.append(packed, 0, packed_size);
        }
        out.append(size % 4, '\0');  // as the readers skip it
        // Measured from `out`, so the padding is counted; the uncompressed total below takes the
        // two headers and the data without it.
        file_size_ += out.size() - before;
        uncompressed_ += 32 + n;
        pending_.erase(0, n);
    }

    // The fields fill 72 bytes, with the start time at byte 40 where BlfReader::Start() looks for
    // it, and zeros make up the rest to 144. A field added or widened before the times would move
    // them.
    std::string FileHeader(std::uint64_t file_size) const {
        std::string h = "LOGG";
        Put<std::uint32_t>(h, kFileHeaderSize);
        h += static_cast<char>(5);  // the application, as other writers of such logs say
        h += '\0';
        h += '\0';
        h += '\0';
        for (int v : {2, 6, 8, 1}) h += static_cast<char>(v);  // the format's version
        Put<std::uint64_t>(h, file_size);
        Put<std::uint64_t>(h, uncompressed_);
        Put<std::uint32_t>(h, static_cast<std::uint32_t>(objects_));
        Put<std::uint32_t>(h, 0);
        // Without frames there is no start or end, and the 0 becomes an empty time.
        PutSystemTime(h, objects_ ? start_us_ : 0);
        PutSystemTime(h, objects_ ? last_us_ : 0);
        h.append(kFileHeaderSize - h.size(), '\0');
        return h;
    }

    std::string pending_;
    std::uint64_t objects_ = 0, file_size_ = kFileHeaderSize, uncompressed_ = kFileHeaderSize;
    std::int64_t start_us_ = 0, last_us_ = 0;
    ChannelNumbers channels_;
};

}  // namespace

// Nothing is read yet: a file that is not BLF shows up as an error from the first Next().
std::unique_ptr<LogReader> ReadBlf(std::FILE* in, const std::string& path) {
    return std::make_unique<BlfReader>(in, path);
}

std::unique_ptr<LogWriter> MakeBlfWriter() { return std::make_unique<BlfWriter>(); }

}  // namespace zarazoz::logs
