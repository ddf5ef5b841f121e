#pragma once
// "Record loop": one pass of the animation loop written as a video, drawn off-screen frame by
// frame (the export's RenderImagePixels, so the video may be larger than the drawing panel) and
// timed by the loop clock, not by how long drawing takes: loop frame k is on the video from
// k · frame time on, the last one for a frame time too. The window's "Record loop" and the
// batch command (nimbrel-render) use it. UI thread (GL).
#include <functional>
#include <string>

#include "render/image_export.h"
#include "workflow/animation.h"

namespace nimbrel {

struct TLoopRecording {
    std::string path;           // .mp4 or .avi
    int width = 0, height = 0;  // even
    int quality = 4;            // the MPEG-4 quantiser 1 … 31
    int frameMs = 300;          // the loop's frame time
    // Options of each frame's picture (overlays, logo, "Stamp source on image"); its stamp and
    // progress are set here.
    TImageExportOptions picture;
    // "Recording loop (k/n)..." per frame, "Saving video file...", and "" when done.
    std::function<void(const std::string& caption)> progress;
};

// Records frames first…last of the loop; the loop is left paused on its first frame. The
// video's metadata holds a stamp line per frame. False with the reason.
bool RecordLoop(Renderer& r, TAnimation& anim, const TLoopRecording& rec, std::string* error);

}  // namespace nimbrel
