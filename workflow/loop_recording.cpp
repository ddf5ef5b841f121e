#include "workflow/loop_recording.h"

#include <utility>

#include "workflow/video_capture.h"

namespace nimbrel {

bool RecordLoop(Renderer& r, TAnimation& anim, const TLoopRecording& rec, std::string* error) {
    auto say = [&](const std::string& caption) {
        if (rec.progress) rec.progress(caption);
    };
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        say("");
        return false;
    };
    const int first = anim.FirstFrame(), n = anim.FrameCount();
    if (n <= 0 || rec.frameMs <= 0) return fail("There is no loop to record.");
    anim.Pause();
    // The video's stamp: every frame's data, known before the file is opened.
    TImageStamp all;
    for (int k = 0; k < n; ++k) {
        anim.ShowLoopPosition(first + k, 0);
        TImageStamp s = StampOfDrawnLayers();
        all.version = s.version;
        for (TStampEntry& e : s.entries) all.entries.push_back(std::move(e));
    }
    TVideoCapture capture;
    std::string why;
    if (!capture.Start(rec.path, rec.width, rec.height, rec.quality, all.Empty() ? nullptr : &all, 0, &why))
        return fail(why);
    TImageExportOptions o = rec.picture;
    for (int k = 0; k < n; ++k) {
        say("Recording loop (" + std::to_string(k + 1) + "/" + std::to_string(n) + ")...");
        anim.ShowLoopPosition(first + k, 0);
        const TImageStamp stamp = StampOfDrawnLayers();
        o.stamp = stamp.Empty() ? nullptr : &stamp;
        o.progress = nullptr;
        std::vector<uint32_t> px;
        TImageExportResult res = RenderImagePixels(r, rec.width, rec.height, o, &px);
        // The capture's destructor drops the unfinished file.
        if (!res.ok) return fail(res.error.empty() ? kImageRenderFailedMessage : res.error);
        capture.FrameDrawn(std::move(px), int64_t(k) * rec.frameMs);
    }
    say("Saving video file...");
    const bool ok = capture.Stop(int64_t(n) * rec.frameMs, &why);
    anim.ShowLoopPosition(first, 0);
    if (!ok) return fail(why);
    say("");
    return true;
}

}  // namespace nimbrel
