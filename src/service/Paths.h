// The program directory and the directory settings turned into absolute
// directory texts that end with "/". None of these reports a directory that
// cannot be created; the operations that use it fail later.
#pragma once

#include <string>

#include "platform/FileSystem.h"

namespace moxf {

std::string GetAppDir();
// Without characters of code 32 or less at both ends; when not empty, ends with "/".
std::string NormalizeDir(const std::string& AValue);
// Makes ADir absolute against AAppDir (an empty or relative value) and creates it.
void PrepareDir(std::string& ADir, const std::string& AAppDir, TFileSystem& AFs = DefaultFileSystem());
// Creates the directory that is to hold AFilePath, with every missing level.
void ForceFileDir(const std::string& AFilePath, TFileSystem& AFs = DefaultFileSystem());

}  // namespace moxf
