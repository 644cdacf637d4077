"""Prints the library's version and walks an E-AC-3 file frame by frame
through kyr_eac3_frame_bytes (until the conversion tool exists)."""
import ctypes
import sys

lib = ctypes.CDLL(sys.argv[1])
lib.kyr_version_string.restype = ctypes.c_char_p
lib.kyr_build_info.restype = ctypes.c_char_p
lib.kyr_last_error_detail.restype = ctypes.c_char_p
lib.kyr_eac3_frame_bytes.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t,
                                     ctypes.POINTER(ctypes.c_size_t)]
print("kyr_core", lib.kyr_version_string().decode(), "abi", lib.kyr_abi_version())
print(lib.kyr_build_info().decode())
data = open(sys.argv[2], "rb").read()
offset, frames, size = 0, 0, ctypes.c_size_t()
while offset < len(data):
    rc = lib.kyr_eac3_frame_bytes(data, len(data), offset, ctypes.byref(size))
    if rc != 0:
        print("error:", lib.kyr_last_error_detail().decode())
        sys.exit(1)
    offset += size.value
    frames += 1
print(f"{sys.argv[2]}: {frames} syncframes, {len(data)} bytes")
