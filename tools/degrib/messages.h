#pragma once
// Locating the physical GRIB messages of a file (bytes before, between and after them are
// skipped, as WMO headers are) and handing out their fields as ecCodes handles.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "field.h"

namespace degrib {

struct MessageSpan {
    long offset = 0;  // position of "GRIB"
    long length = 0;  // coded total length
    int edition = 0;
};

struct FileScan {
    std::vector<MessageSpan> messages;  // complete messages, in file order
    long fileSize = 0;
    bool truncated = false;  // a message runs past the end of the file
    long truncatedLength = 0;
    long trailingBytes = 0;  // bytes after the last complete message
    bool readError = false;
};

FileScan ScanFile(const std::string& path);

// With `seconds` > 0, SIGALRM is raised when one message or field takes longer than that to
// decode (the caller installs the handler). Off by default.
void EnableWatchdog(unsigned seconds);

// The file being written while a command runs (a grid's ".part" file), or nullptr. A process that
// dies of a signal removes it, so a crash never leaves half a grid behind.
void SetPartialFile(const char* path);
void RemovePartialFile();  // async-signal-safe

// Calls `fn(handle, fieldIndex)` for every field of message `m` of the open file (handles are freed
// after the call). Throws DecodeError when ecCodes cannot read the message.
void ForEachField(std::FILE* fp, const MessageSpan& m, const std::function<void(codes_handle*, int)>& fn);

}  // namespace degrib
