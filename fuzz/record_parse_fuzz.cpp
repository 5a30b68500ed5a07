// Incoming record lines: ParseRecordLine fills the record exactly as the
// record model (the C library's strtoul on each field) says, stores every
// line the model takes and refuses every other, leaving the record
// untouched; RecordLineHolds takes exactly the model's whole data records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "record_line.h"
#include "record_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    unsigned char record[sizeof(ZarazozMessage)], expected[sizeof(ZarazozMessage)];
    std::memset(record, 0xA5, sizeof record);
    std::memset(expected, 0xA5, sizeof expected);
    const bool stored = zarazoz::record::ParseRecordLine(line, record);
    const bool should = model::Parse(line, expected);
    if (stored != should || std::memcmp(record, expected, sizeof record) != 0) std::abort();
    if (zarazoz::record::RecordLineHolds(line) != model::WholeRecord(line)) std::abort();
    return 0;
}
