#include "base/fs_utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace kyr::fs_utf8 {

namespace {

// Regular file (following symbolic links) with execute permission.
bool runnable(const std::string& utf8) {
    struct stat st {};
    if (::stat(utf8.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    return ::access(utf8.c_str(), X_OK) == 0;
}

}  // namespace

std::filesystem::path to_path(const std::string& utf8) {
    return std::filesystem::path(utf8);
}

std::string from_path(const std::filesystem::path& path) {
    return path.native();
}

std::FILE* fopen(const std::string& utf8, const char* mode) {
    return std::fopen(utf8.c_str(), mode);
}

std::FILE* fopen_spool(const std::string& utf8) {
    return std::fopen(utf8.c_str(), "wb+");
}

std::FILE* create_unique_beside(const std::string& utf8, const char* suffix, std::string* created) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = utf8 + "." + std::to_string(static_cast<uint32_t>(random())) + suffix;
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        std::FILE* file = ::fdopen(fd, "w+b");
        if (file == nullptr) {
            const int saved = errno;
            ::close(fd);
            ::unlink(name.c_str());
            errno = saved;
            return nullptr;
        }
        if (created != nullptr) *created = name;
        return file;
    }
    return nullptr;
}

std::FILE* create_exclusive(const std::string& utf8) {
    const int fd = ::open(utf8.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        const int saved = errno;
        ::close(fd);
        ::unlink(utf8.c_str());
        errno = saved;
    }
    return file;
}

int replace_file(const std::string& utf8, const std::string& text, bool* opened) {
    struct stat st {};
    const bool special = ::stat(utf8.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    std::string partial;
    std::FILE* file = special ? fopen(utf8, "wb") : create_unique_beside(utf8, ".partial", &partial);
    if (opened != nullptr) *opened = file != nullptr;
    if (file == nullptr) return errno != 0 ? errno : EIO;
    errno = 0;
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = std::fflush(file) == 0 && ok;
    int failure = errno;
    ok = std::fclose(file) == 0 && ok;
    if (ok && !special && rename(partial, utf8) != 0) ok = false;
    if (ok) return 0;
    if (failure == 0) failure = errno != 0 ? errno : EIO;
    if (!special) (void)remove(partial);
    return failure;
}

int rename(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str());
}

int replace(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        // The old file now has the new one's former name.
        (void)::unlink(from.c_str());
        return 0;
    }
    return std::rename(from.c_str(), to.c_str());
}

int remove(const std::string& utf8) {
    return std::remove(utf8.c_str());
}

bool exists(const std::string& utf8) {
    std::error_code ec;
    const auto st = std::filesystem::status(to_path(utf8), ec);
    if (ec) return false;
    return std::filesystem::exists(st);
}

bool same_file(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    const auto resolved = [](const std::string& utf8) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(to_path(utf8), ec);
        if (ec) p = to_path(utf8);
        const std::filesystem::path canonical = std::filesystem::weakly_canonical(p, ec);
        return ec ? p.lexically_normal() : canonical;
    };
    return resolved(a) == resolved(b);
}

bool is_directory(const std::string& utf8) {
    std::error_code ec;
    const auto st = std::filesystem::status(to_path(utf8), ec);
    if (ec) return false;
    return std::filesystem::is_directory(st);
}

uint64_t file_size(const std::string& utf8, std::error_code& ec) {
    ec.clear();
    const auto st = std::filesystem::status(to_path(utf8), ec);
    if (ec) return UINT64_MAX;
    if (st.type() == std::filesystem::file_type::not_found) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return UINT64_MAX;
    }
    if (st.type() == std::filesystem::file_type::directory) {
        ec = std::make_error_code(std::errc::is_a_directory);
        return UINT64_MAX;
    }
    if (st.type() != std::filesystem::file_type::regular) {
        ec = std::make_error_code(std::errc::not_supported);
        return UINT64_MAX;
    }
    const auto size = std::filesystem::file_size(to_path(utf8), ec);
    if (ec) return UINT64_MAX;
    return static_cast<uint64_t>(size);
}

std::string temp_directory() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    std::string text = ec ? std::string() : from_path(p);
    if (!text.empty()) return text;
    // TMPDIR set but empty (or naming no folder): the system's own
    // temporary folder, as when TMPDIR is not set at all.
    if (is_directory("/tmp")) return "/tmp";
    return ".";
}

std::string executable_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, 4095);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

void configure_console() {}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    std::vector<std::string> out;
    if (argc <= 0 || argv == nullptr) return out;
    out.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return out;
}

std::string find_executable(const std::string& program) {
    if (program.empty()) return std::string();
    if (program.find('/') != std::string::npos) {
        return runnable(program) ? program : std::string();
    }
    const char* env = std::getenv("PATH");
    if (env == nullptr) return std::string();
    const std::string value(env);
    size_t start = 0;
    while (true) {
        const size_t colon = value.find(':', start);
        const std::string element = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::filesystem::path candidate = to_path(element.empty() ? std::string(".") : element);
        candidate /= to_path(program);
        std::string text = from_path(candidate);
        if (runnable(text)) return text;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::string();
}

std::ifstream open_input(const std::string& utf8) {
    return std::ifstream(to_path(utf8), std::ios::in | std::ios::binary);
}

std::ofstream open_output(const std::string& utf8) {
    return std::ofstream(to_path(utf8), std::ios::out | std::ios::binary | std::ios::trunc);
}

}  // namespace kyr::fs_utf8
