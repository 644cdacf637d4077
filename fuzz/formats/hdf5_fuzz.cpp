// The HDF5 reader over arbitrary bytes: open, then walk every link from the
// root (a bounded number of objects and levels, since hard links may form
// cycles), listing and reading every attribute and dataset.  Failures must
// leave outputs untouched; successes must be consistent with the shape.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "formats/hdf5.h"

namespace {

constexpr int kMaxDepth = 6;
constexpr int kMaxObjects = 64;
constexpr size_t kMaxAttributes = 32;

// The reader opens files by path.  Each input goes into one file of this
// process's own in the temporary folder (TMPDIR, else the system's) that
// has no name there: it is made without one (O_TMPFILE) or unlinked at
// once, so nothing is left behind however the process ends.  The reader
// reaches it through /proc/self/fd.  -1 when it cannot be made.
int input_fd() {
    static const int fd = [] {
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        const std::string folder = ec ? std::string("/tmp") : dir.string();
        int made = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (made >= 0) return made;
        std::string name = folder + "/kyr_hdf5_fuzz_XXXXXX";
        made = ::mkostemp(name.data(), O_CLOEXEC);
        if (made >= 0) ::unlink(name.c_str());
        return made;
    }();
    return fd;
}

void check_attributes(const kyr::io::Hdf5File& f, const std::string& path) {
    std::vector<std::string> names;
    if (!f.attribute_names(path, &names).ok()) return;
    for (size_t i = 0; i < names.size() && i < kMaxAttributes; ++i) {
        kyr::io::Hdf5Attribute a;
        a.text = "untouched";
        if (f.attribute(path, names[i], &a).ok()) {
            if (a.type.kind == kyr::io::Hdf5TypeKind::none) __builtin_trap();
            if (a.null_dataspace && (!a.data.empty() || !a.dims.empty())) __builtin_trap();
        } else if (a.text != "untouched" || !a.data.empty()) {
            __builtin_trap();
        }
        std::string text;
        (void)f.attribute_text(path, names[i], &text);
    }
}

void check_dataset(const kyr::io::Hdf5File& f, const std::string& path) {
    kyr::io::Hdf5DatasetInfo info;
    const bool have_info = f.dataset_info(path, &info).ok();
    std::vector<uint8_t> raw{0xAB};
    if (f.read_dataset_raw(path, &raw).ok()) {
        if (!have_info || raw.size() != info.element_count() * info.type.size) __builtin_trap();
    } else if (raw.size() != 1 || raw[0] != 0xAB) {
        __builtin_trap();
    }
    std::vector<double> values{-1.0};
    if (f.read_dataset_double(path, &values).ok()) {
        if (!have_info || values.size() != info.element_count()) __builtin_trap();
    } else if (values.size() != 1 || values[0] != -1.0) {
        __builtin_trap();
    }
}

void walk(const kyr::io::Hdf5File& f, const std::string& path, int depth, int* objects) {
    if (depth > kMaxDepth || ++*objects > kMaxObjects) return;
    check_attributes(f, path);
    if (f.has_dataset(path)) check_dataset(f, path);
    std::vector<std::string> names;
    if (!f.links(path, &names).ok()) return;
    for (const std::string& name : names) {
        if (name.empty() || name.find('/') != std::string::npos) continue;
        walk(f, path == "/" ? "/" + name : path + "/" + name, depth + 1, objects);
        if (*objects > kMaxObjects) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = input_fd();
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return 0;
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    kyr::io::Hdf5File f;
    if (f.open(path).ok()) {
        if (!f.is_open()) __builtin_trap();
        int objects = 0;
        walk(f, "/", 0, &objects);
    } else if (f.is_open()) {
        __builtin_trap();
    }
    return 0;
}
