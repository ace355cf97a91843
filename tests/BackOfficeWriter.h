// A back office that shares the outbox files with the server: it appends to,
// cuts and rewrites a file in place (same inode, as an editor or a report
// generator that opens with O_TRUNC does) while the server may be sending
// it. Each step opens, writes and closes, so no writer stays behind.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace moxf::test {

class TBackOfficeWriter {
 public:
  explicit TBackOfficeWriter(std::string APath) : FPath(std::move(APath)) {}

  // Adds AData at the end.
  void Append(const std::string& AData) { Write(O_APPEND, AData); }
  // Cuts the file to ASize bytes (or lengthens it with zeros).
  void TruncateTo(off_t ASize) { EXPECT_EQ(::truncate(FPath.c_str(), ASize), 0) << FPath; }
  // Empties the file and writes AData into the same file.
  void Rewrite(const std::string& AData) { Write(O_TRUNC, AData); }

 private:
  void Write(int AFlags, const std::string& AData) {
    const int fd = ::open(FPath.c_str(), O_WRONLY | O_CLOEXEC | AFlags);
    ASSERT_GE(fd, 0) << FPath;
    size_t at = 0;
    while (at < AData.size()) {
      const ssize_t n = ::write(fd, AData.data() + at, AData.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    EXPECT_EQ(at, AData.size()) << FPath;
    ::close(fd);
  }

  std::string FPath;
};

}  // namespace moxf::test
