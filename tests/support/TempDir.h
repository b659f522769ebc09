/*
 * Makes a uniquely named folder under the system temp directory and removes it with its contents
 * on destruction; WriteBytes and ReadBytes move raw bytes to and from files there. Path() stays
 * empty when no folder could be made.
 */
#pragma once
// A scratch folder for one test, removed with everything in it afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kestro::test {

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // No mkdtemp on Windows: a random name, made only if it does not exist yet.
        std::random_device seed;
        std::mt19937_64 rng(seed());
        // create_directory returns false for an existing name, so another run's folder is never
        // reused; the loop gives up after 100 tries.
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() /
                             ("kestro-test-" + std::to_string(rng() % 1000000000000ull));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                m_path = candidate;
            }
        }
#else
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestro-test-XXXXXX").string();
        // mkdtemp rewrites the X's in place, so it needs a writable, NUL-terminated copy.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) {
            m_path = buf.data();
        }
#endif
    }
    ~TempDir() {
        std::error_code ec;
        // Owner rights are restored first so a folder a test made read-only can still be removed;
        // errors are ignored through ec.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline void WriteBytes(const std::filesystem::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<unsigned char> ReadBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing file gives an empty vector.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kestro::test
