#pragma once
// File helpers. Files that must not be lost are written through a temporary file that is
// renamed over the old one, so an interrupted save leaves the previous file readable.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// Size in bytes, or -1 when the file is missing.
int64_t FileSize(const std::string& path);
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
bool FileReadable(const std::string& path);
// Creates the folder with all missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& path);

// The whole file as bytes; false when it cannot be read.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out);
bool ReadFileText(const std::string& path, std::string& out);
// Reads exactly n bytes at offset `at` of an open file (retrying short reads); false at its end.
bool ReadExactlyAt(int fd, int64_t at, void* buf, size_t n);
// The whole text file as one text, each line followed by CR LF; empty when missing.
std::string ReadTextFileCRLF(const std::string& path);
// Lines of a text file (CR LF or LF); empty when missing.
std::vector<std::string> ReadLines(const std::string& path);

// Writes data to path + a unique temporary suffix, flushes it and renames it over path.
// On failure the old file is untouched and the temporary file is removed.
bool WriteFileAtomic(const std::string& path, const void* data, size_t size);
bool WriteFileAtomic(const std::string& path, std::string_view text);
bool WriteLinesAtomic(const std::string& path, const std::vector<std::string>& lines, std::string_view eol = "\r\n");
// A fresh temporary name beside path, unique within this process and across processes.
std::string UniqueTempName(const std::string& path);

// Recursive size of a folder, skipping sub-folders whose names begin with ".".
int64_t FolderSize(const std::string& path);

// Image kind by extension: ".bmp" 0, ".jpg"/".jpeg" 1, ".tga" 2, ".dds" 4, ".dib" 6, ".hdr" 7, else 3 (PNG).
int ImageKindByExtension(std::string_view path);

std::string ExtractFileName(std::string_view path);
std::string ExtractFileDir(std::string_view path);   // without the trailing "/"
std::string ExtractFilePath(std::string_view path);  // with the trailing "/"
std::string ExtractFileExt(std::string_view path);   // with the dot, "" when none
std::string ChangeFileExt(std::string_view path, std::string_view ext);
// Appends "/" when missing.
std::string IncludeTrailingSlash(std::string_view path);

}  // namespace nimbrel
