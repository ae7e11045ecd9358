#pragma once

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <string_view>

namespace korvan::test {

// A fresh folder under /tmp, removed with everything in it at the end of the test.
class TestFolder {
public:
    TestFolder() {
        std::string pattern = "/tmp/korvan-app-test-XXXXXX";
        path_ = ::mkdtemp(pattern.data());
    }
    ~TestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::string& path() const { return path_; }

    // Creates the file (and its folders) at `relative` with `text`; answers its full path.
    std::string write(std::string_view relative, std::string_view text) const {
        std::filesystem::path file = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }

    std::string make_folder(std::string_view relative) const {
        std::filesystem::path folder = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(folder);
        return folder.string();
    }

private:
    std::string path_;
};

} // namespace korvan::test
