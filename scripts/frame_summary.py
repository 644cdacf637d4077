"""Prints the library's version and walks an E-AC-3 file syncframe by
syncframe through the exported inspection functions: kyr_eac3_frame_bytes
cuts the frames, kyr_parse_eac3_frame reads each JOC payload.

usage: python3 frame_summary.py LIBRARY STREAM
"""
import ctypes
import sys

FRAME_PARAMS_SIZE = 38936  # kyr_frame_params
EMDF_INFO_SIZE = 280       # kyr_emdf_info


def main():
    lib = ctypes.CDLL(sys.argv[1])
    lib.kyr_version_string.restype = ctypes.c_char_p
    lib.kyr_build_info.restype = ctypes.c_char_p
    lib.kyr_last_error_detail.restype = ctypes.c_char_p
    lib.kyr_eac3_frame_bytes.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
                                         ctypes.POINTER(ctypes.c_size_t)]
    lib.kyr_parse_eac3_frame.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p]
    print("kyr_core", lib.kyr_version_string().decode(), "abi", lib.kyr_abi_version())
    print(lib.kyr_build_info().decode())

    data = open(sys.argv[2], "rb").read()
    params = ctypes.create_string_buffer(FRAME_PARAMS_SIZE)
    info = ctypes.create_string_buffer(EMDF_INFO_SIZE)
    offset, syncframes, joc_frames, size = 0, 0, 0, ctypes.c_size_t()
    objects, configs, statuses = set(), set(), set()
    while offset < len(data):
        rc = lib.kyr_eac3_frame_bytes(data, len(data), offset, ctypes.byref(size))
        if rc != 0:
            print("error:", lib.kyr_last_error_detail().decode())
            sys.exit(1)
        frame = data[offset:offset + size.value]
        if lib.kyr_parse_eac3_frame(frame, len(frame), params, info) == 0:
            raw = params.raw
            joc_frames += 1
            configs.add(raw[8])     # joc_dmx_config_idx
            objects.add(raw[11])    # num_objects
            statuses.add(raw[24])   # frame_status
        offset += size.value
        syncframes += 1
    print(f"{sys.argv[2]}: {syncframes} syncframes, {len(data)} bytes, {joc_frames} with a JOC payload")
    if joc_frames:
        print("  downmix configurations", sorted(configs), "objects", sorted(objects),
              "frame statuses", sorted(statuses))


if __name__ == "__main__":
    main()
