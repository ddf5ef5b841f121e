#include "workflow/custom_sources.h"

#include <algorithm>

#include "common/files.h"
#include "common/records.h"
#include "common/strings.h"

namespace nimbrel {

void EncodeCustomSource(const TCustomDataSourceRec& rec, uint8_t* out) {
    WriteShortString(out, 64, rec.name);
    WriteShortString(out + 65, kCustomSourceMaxPath, rec.path);
    out[321] = rec.temp ? 1 : 0;
    out[322] = rec.remote ? 1 : 0;
}

TCustomDataSourceRec DecodeCustomSource(const uint8_t* data) {
    TCustomDataSourceRec rec;
    rec.name = ReadShortString(data, 64);
    rec.path = ReadShortString(data + 65, kCustomSourceMaxPath);
    rec.temp = data[321] != 0;
    rec.remote = data[322] != 0;
    return rec;
}

std::string CustomSourceDisplayText(const TCustomDataSourceRec& rec) {
    std::string name = Trim(rec.name);
    if (!name.empty()) return name;
    std::string p = ReplaceAll(rec.path, "\\", "/");
    if (p.size() > 64) p = p.substr(p.size() - 64);
    p = Trim(p);
    if (size_t slash = p.rfind('/'); slash != std::string::npos) p = p.substr(slash + 1);
    return p;
}

bool RemoteIndexOkEnabled(std::string_view text) { return !Trim(text).empty(); }

bool RemoteUrlTooLong(std::string_view url) { return url.size() > kCustomSourceMaxPath; }

int CustomSourceMode(const TCustomDataSourceRec& rec) { return rec.remote ? 2 : 1; }

bool CustomSourceList::Load() {
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(path_, bytes)) return false;
    const std::string previous = selected_ >= 0 ? CustomSourceDisplayText(sources_[selected_]) : std::string();
    std::vector<TCustomDataSourceRec> kept;
    for (const TCustomDataSourceRec& s : sources_)
        if (s.temp) kept.push_back(s);
    sources_.clear();
    // A partial record at the end (an interrupted write of an older version) is dropped.
    // What the file holds is saved by definition: a record whose temp byte is set (a damaged
    // file) must neither vanish at the next save nor come back twice at the next reload.
    for (size_t at = 0; at + kCustomSourceRecSize <= bytes.size(); at += kCustomSourceRecSize) {
        sources_.push_back(DecodeCustomSource(bytes.data() + at));
        sources_.back().temp = false;
    }
    sources_.insert(sources_.end(), kept.begin(), kept.end());
    Refresh(false, previous);
    return true;
}

bool CustomSourceList::Save() const {
    std::vector<uint8_t> bytes;
    for (const TCustomDataSourceRec& s : sources_) {
        if (s.temp) continue;
        size_t at = bytes.size();
        bytes.resize(at + kCustomSourceRecSize);
        EncodeCustomSource(s, bytes.data() + at);
    }
    return WriteFileAtomic(path_, bytes.data(), bytes.size());
}

int CustomSourceList::IndexOfPath(std::string_view path) const {
    const std::string p = Trim(path);
    for (size_t i = 0; i < sources_.size(); ++i)
        if (Trim(sources_[i].path) == p) return static_cast<int>(i);
    return -1;
}

CustomSourceList::AddResult CustomSourceList::Add(TCustomDataSourceRec rec, std::string* message) {
    rec.path = Trim(rec.path);
    if (rec.path.size() > kCustomSourceMaxPath) {
        if (message) *message = kSourceTooLongMessage;
        return AddResult::TooLong;
    }
    if (IndexOfPath(rec.path) >= 0) {
        if (message) *message = kSourceDuplicateMessage;
        return AddResult::Duplicate;
    }
    if (rec.name.size() > 64) rec.name.resize(64);
    sources_.push_back(std::move(rec));
    Save();
    Refresh(true, {});
    if (message) message->clear();
    return AddResult::Added;
}

bool CustomSourceList::Remove(int i) {
    if (i < 0 || static_cast<size_t>(i) >= sources_.size()) return false;
    sources_.erase(sources_.begin() + i);
    selected_ = -1;
    Save();
    Refresh(false, {});
    return true;
}

std::vector<std::string> CustomSourceList::DisplayTexts() const {
    std::vector<std::string> out;
    for (const TCustomDataSourceRec& s : sources_) out.push_back(CustomSourceDisplayText(s));
    return out;
}

void CustomSourceList::Select(int i) {
    selected_ = (i >= 0 && static_cast<size_t>(i) < sources_.size()) ? i : -1;
}

void CustomSourceList::Refresh(bool added, const std::string& previousText) {
    const int count = static_cast<int>(sources_.size());
    if (count == 0) {
        selected_ = -1;
        return;
    }
    if (added) {
        selected_ = count - 1;
        return;
    }
    int found = -1;
    if (!previousText.empty()) {
        std::vector<std::string> texts = DisplayTexts();
        auto it = std::find(texts.begin(), texts.end(), previousText);
        if (it != texts.end()) found = static_cast<int>(it - texts.begin());
    }
    selected_ = found >= 0 ? found : count - 1;
}

}  // namespace nimbrel
