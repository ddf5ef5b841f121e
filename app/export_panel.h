#pragma once
// The ribbon page "Export": the map saved as an image of the panel's size or of custom
// dimensions (PNG, JPEG, BMP, Targa, DDS, HDR) with an optional world file, and the video
// size. Images are drawn into render targets (render/image_export.h), never grabbed from the
// window, so nothing on the screen ends up in them.
#include <QWidget>

#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace nimbrel {

class TFrmMap;
struct TImageStamp;
class TVideoCapture;

class TExportPanel : public QWidget {
    Q_OBJECT
public:
    TExportPanel(TFrmMap* map, QWidget* parent);
    ~TExportPanel() override;

    // "  Capture map to image (Ctrl+S)": the save dialog, then SaveMapImage.
    void CaptureMapToImage();
    // Saves the map to path: the panel's size, or the custom dimensions when "Use custom image
    // dimensions:" is on (nothing when an edit is not an integer). Messages go to the user
    // (message boxes unless quiet) and to *error; true when the file was written.
    bool SaveMapImage(const std::string& path, std::string* error = nullptr, bool quiet = false);
    // Refreshes the "Video size:" label from the drawing panel's size.
    void UpdateVideoSize();

    // "Begin video capture": the save dialog, then StartCapture. While recording the button
    // ends the capture.
    void BeginOrEndCapture();
    // Records the map (each drawn frame, read back from the renderer) into path at the drawing
    // panel's size, odd dimensions made even. False (and a message unless quiet) when the
    // encoder refuses the file.
    bool StartCapture(const std::string& path, std::string* error = nullptr, bool quiet = false);
    // "Pause" / "Resume".
    void TogglePause();
    // "End capture": the encoder finishes the file; the window gets its size back. Also run
    // first at shutdown. False with the reason when the file could not be finished.
    bool EndCapture(std::string* error = nullptr, bool quiet = false);
    bool CaptureRunning() const;
    // "Record loop": the save dialog, then RecordLoopTo.
    void RecordLoopToFile();
    // One pass of the loop into a video at the panel's size (or the custom dimensions), drawn
    // off-screen frame by frame and timed by the loop's frame time. False with the reason
    // (message boxes unless quiet).
    bool RecordLoopTo(const std::string& path, std::string* error = nullptr, bool quiet = false);
    TVideoCapture* Capture() const { return capture_.get(); }

    QPushButton* captureButton = nullptr;   // "  Capture map to image (Ctrl+S)"
    QCheckBox* sCheckBox1 = nullptr;        // "Use custom image dimensions:"
    QLineEdit* sEdit3 = nullptr;            // width
    QLineEdit* sEdit4 = nullptr;            // height
    QCheckBox* sCheckBox3 = nullptr;        // "Make geo file (2D only)"
    QCheckBox* stampCheck = nullptr;        // "Stamp source on image"
    QPushButton* sSpeedButton2 = nullptr;   // "Begin video capture"
    QPushButton* sSpeedButton10 = nullptr;  // "Pause" (shown only while recording)
    QPushButton* captureOptions = nullptr;  // "Capture options..."
    QPushButton* recordLoopButton = nullptr;  // "Record loop"
    QLabel* sLabelFX6 = nullptr;            // the video size
    QPushButton* setSizeButton = nullptr;   // "Set \r\nsize..."

private:
    void InstallCaptureHooks();
    // The screen's size in device pixels (invalid without a screen).
    QSize ScreenPixels() const;
    // The save dialog "Name output video file"; "" when cancelled.
    std::string AskVideoPath();
    // A refusal: the reason into *error and, unless quiet, a message box; false.
    bool Refuse(const char* title, const std::string& why, std::string* error, bool quiet);
    void ShowRecordingButtons(bool recording);

    TFrmMap* map_;
    std::unique_ptr<TVideoCapture> capture_;
    QTimer* captureTick_ = nullptr;
    QSize savedWindowSize_;
    std::string capturePath_;
    bool hooksInstalled_ = false;
};

// "Set output size..." (menu "Advanced"; "Set \r\nsize..." on the export page): asks the
// drawing panel's width and height (or, in GDI mode with whole-window capture, the window's
// client size) and sizes the main window to match.
void ShowSetOutputSizeDialog(TFrmMap& map);
// The sizing behind it: the drawing panel gets width × height (an argument ≤ 0 is left as it
// is). The window is made normal first.
void SetDrawPanelSize(TFrmMap& map, int width, int height);

}  // namespace nimbrel
