"""The peer for the receive benchmark: python-can's slcan interface reading
frames from a pseudo-terminal. Prints "ready" once open, "done N" after N frames."""
import sys

import can


def main() -> int:
    device, count = sys.argv[1], int(sys.argv[2])
    bus = can.interface.Bus(interface="slcan", channel=device, sleep_after_open=0)
    print("ready", flush=True)
    got = 0
    while got < count:
        if bus.recv(timeout=5.0) is None:
            break
        got += 1
    print("done", got, flush=True)
    bus.shutdown()
    return 0 if got == count else 1


if __name__ == "__main__":
    sys.exit(main())
