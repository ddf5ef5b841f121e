// Map interaction in the main window under a virtual X server, driven with synthesized
// events: drags, the wheel, keys, the zoom buttons, the tilt, the status bar read-outs, the
// 2D/3D buttons with their notice, and the "Viewpoints" and "Layer Orders" sections. The key
// preview's guards are tested on plain windows. Saves "map_interaction_*.png".
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <QToolBox>
#include <QToolButton>
#include <QWheelEvent>

#include <filesystem>

#include "app/key_preview.h"
#include "app/layer_order_panel.h"
#include "app/map_interaction.h"
#include "app/preset_views_panel.h"
#include "common/files.h"
#include "render/offscreen.h"
#include "gui_test_app.h"
#include "render/viewpoints.h"
#include "settings/settings.h"

using namespace nimbrel;

namespace {

// Makes `w` the active window for keys and the wheel. Tests share one X server and may run side
// by side, so the window manager's activation is asked for and then settled in the application.
bool MakeActive(QWidget& w) {
    w.raise();
    w.activateWindow();
    QTest::qWaitForWindowActive(&w, 1000);
    if (QApplication::activeWindow() != &w) QApplication::setActiveWindow(&w);
    return QApplication::activeWindow() == &w;
}

class MapInteraction : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveDisplay()) GTEST_SKIP() << "no display; the test command runs these under xvfb-run";
        home_ = test::ScratchDir("map_interaction");
        dataHome_ = std::make_unique<test::ScopedDataHome>(home_);
        test::EnsureApp("app_map_interaction_tests");
    }
    void TearDown() override {
        window_.reset();
        dataHome_.reset();
    }
    // The main window in 2D, shown and active, with no flight running.
    TFrmMap& Open() {
        window_ = test::OpenMainWindow();
        TFrmMap& w = *window_;
        EXPECT_TRUE(MakeActive(w));
        if (MainRenderer().Globe3D) w.DrawPanelActions()->SwitchViewMode();
        Land();
        return w;
    }
    // Lets a running flight end.
    static void Land() {
        Renderer& r = MainRenderer();
        EXPECT_TRUE(test::WaitFor([&] { return r.FlyStartTick == -1; }, 5000));
        r.UpdateViewMetrics();
    }
    DrawWindow* Gl() { return window_->DrawingWindow(); }
    int W() { return Gl()->width(); }
    int H() { return Gl()->height(); }
    void Wheel(int delta, QPoint at = {100, 100}) {
        QWheelEvent ev(at, Gl()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(Gl(), &ev);
    }
    void SaveWindowShot(const std::string& name) {
        QPixmap shot = window_->grab();
        QPainter p(&shot);
        const QPoint at = window_->DrawPanelWidget()->mapTo(window_.get(), QPoint(0, 0));
        p.drawImage(at, Gl()->GrabFrame().scaled(window_->DrawPanelWidget()->size() * shot.devicePixelRatio()));
        p.end();
        shot.save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/" + name));
    }
    // Opens the side bar section with that caption; false when there is none holding `panel`.
    static bool OpenSection(TFrmMap& w, QWidget* panel, const QString& caption) {
        for (int i = 0; i < w.SideBarSections()->count(); ++i) {
            if (w.SideBarSections()->itemText(i) != caption) continue;
            w.SideBarSections()->setCurrentIndex(i);
            QApplication::processEvents();
            return panel && w.SideBarSections()->widget(i)->isAncestorOf(panel);
        }
        return false;
    }
    static void SavePanelShot(QWidget* panel, const std::string& name) {
        QApplication::processEvents();
        panel->window()
            ->grab(QRect(panel->mapTo(panel->window(), QPoint(0, 0)), panel->size()))
            .save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/" + name));
    }
    // Waits until the geographic lines show (a share of the frame is not background).
    void WaitForLines() {
        test::WaitFor([this] {
            const QImage f = Gl()->GrabFrame();
            int lit = 0;
            for (int y = 0; y < f.height(); y += 4)
                for (int x = 0; x < f.width(); x += 4)
                    if ((f.pixel(x, y) & 0xFFFFFF) != 0 && qGray(f.pixel(x, y)) < 200) ++lit;
            return lit > f.width() * f.height() / 16 / 200;
        }, 20000);
    }

    std::string home_;
    std::unique_ptr<test::ScopedDataHome> dataHome_;
    std::unique_ptr<TFrmMap> window_;
};

}  // namespace

TEST_F(MapInteraction, DragPansAndReadoutsFollowThePointer) {
    TFrmMap& w = Open();
    Renderer& r = MainRenderer();
    ASSERT_GT(W(), 300);
    ASSERT_GT(H(), 200);
    // The place under the press stays under the pointer however it moved.
    r.ScreenToGeo(200, 150, W(), H());
    const float lon = r.Probe.lon, lat = r.Probe.lat;
    QTest::mousePress(Gl(), Qt::LeftButton, {}, QPoint(200, 150));
    QTest::mouseMove(Gl(), QPoint(240, 120));
    QTest::mouseMove(Gl(), QPoint(290, 190));
    QTest::mouseRelease(Gl(), Qt::LeftButton, {}, QPoint(290, 190));
    r.SetupCamera(false);
    const gfx::Vec3 p = r.ProjectScene(r.GeoToScene(lat, lon));
    EXPECT_NEAR(p.x, 290, 1.0);
    EXPECT_NEAR(p.y, 190, 1.0);
    EXPECT_FALSE(w.DrawPanelActions()->State().Dragging);

    // Panel 4 shows what ScreenToGeo says for the pointer; pVal has no field to read.
    QTest::mouseMove(Gl(), QPoint(120, 90));
    ASSERT_TRUE(test::WaitFor([&] { return !w.StatusText(kPointerPanel).empty(); }, 2000));
    Renderer probe;
    probe.MapCamera = r.MapCamera;
    probe.SetRenderViewport(W(), H());
    probe.ScreenToGeo(120, 90, W(), H());
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.3f %.3f", probe.Probe.lat, probe.Probe.lon);
    EXPECT_EQ(w.StatusText(kPointerPanel), expected);
    EXPECT_EQ(w.ProbeValueLabel()->text(), "N/A");

    // Ctrl-drag 21 px up tilts to −10; a press on the slider levels the view.
    QTest::mousePress(Gl(), Qt::LeftButton, Qt::ControlModifier, QPoint(300, 200));
    {
        // Ctrl held during the movement.
        QMouseEvent move(QEvent::MouseMove, QPointF(300, 179), Gl()->mapToGlobal(QPointF(300, 179)), Qt::NoButton,
                         Qt::LeftButton, Qt::ControlModifier);
        QCoreApplication::sendEvent(Gl(), &move);
    }
    QTest::mouseRelease(Gl(), Qt::LeftButton, Qt::ControlModifier, QPoint(300, 179));
    EXPECT_EQ(w.TiltSlider()->value(), -10);
    EXPECT_EQ(r.Tilt, -10);
    QTest::mousePress(w.TiltSlider(), Qt::LeftButton, {}, QPoint(w.TiltSlider()->width() / 2, 5));
    EXPECT_EQ(r.Tilt, 0);
    QTest::mouseRelease(w.TiltSlider(), Qt::LeftButton, {}, QPoint(w.TiltSlider()->width() / 2, 5));
    r.Tilt = 0;
    w.TiltSlider()->setValue(0);

    // Right-drag 100 px down zooms in by 10000 / height / 950 from the zoom at the press.
    Land();
    const double z = ClampZPos(r.MapCamera.ZPos);
    QTest::mousePress(Gl(), Qt::RightButton, {}, QPoint(300, 100));
    QTest::mouseMove(Gl(), QPoint(310, 30));
    QTest::mouseMove(Gl(), QPoint(300, 200));
    QTest::mouseRelease(Gl(), Qt::RightButton, {}, QPoint(300, 200));
    EXPECT_NEAR(r.MapCamera.ZPos, ClampZPos(z - 10000.0 / H() / 950), 1e-9);
    WaitForLines();
    SaveWindowShot("map_interaction_2d.png");
}

TEST_F(MapInteraction, WheelKeysAndButtonsZoomAndPan) {
    TFrmMap& w = Open();
    Renderer& r = MainRenderer();
    r.MapCamera.ZPos = 164.4;
    r.UpdateViewMetrics();
    struct Step {
        const char* what;
        std::function<void()> act;
        int zoom;  // −1 in, +1 out, 0 none
        int duration;
    };
    const Step steps[] = {
        {"wheel 120", [&] { Wheel(120); }, -1, 150},
        {"wheel -120", [&] { Wheel(-120); }, 1, 150},
        {"wheel 60", [&] { Wheel(60); }, 0, 0},
        {"wheel 8 x 15", [&] { for (int i = 0; i < 8; ++i) Wheel(15); }, -1, 150},
        {"Zoom+", [&] { QTest::mouseClick(w.ZoomInButton(), Qt::LeftButton); }, -1, 150},
        {"Zoom -", [&] { QTest::mouseClick(w.ZoomOutButton(), Qt::LeftButton); }, 1, 150},
        {"= key", [&] { QTest::keyClick(Gl(), Qt::Key_Equal); }, -1, 150},
        {"- key", [&] { QTest::keyClick(Gl(), Qt::Key_Minus); }, 1, 150},
        {"keypad +", [&] { QTest::keyClick(Gl(), Qt::Key_Plus, Qt::KeypadModifier); }, 0, 0},
        {"keypad -", [&] { QTest::keyClick(Gl(), Qt::Key_Minus, Qt::KeypadModifier); }, 0, 0},
    };
    Gl()->requestActivate();
    w.DrawPanelWidget()->setFocus();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        Land();
        r.FlyStartTick = -1;
        const double z = r.MapCamera.ZPos;
        ASSERT_TRUE(MakeActive(w));
        s.act();
        if (s.zoom == 0) {
            EXPECT_EQ(r.FlyStartTick, -1);
            continue;
        }
        ASSERT_NE(r.FlyStartTick, -1);
        EXPECT_EQ(r.FlyDuration, s.duration);
        EXPECT_EQ(s.zoom < 0, r.FlyToCamera.ZPos < z);
        EXPECT_NE(r.FlyToCamera.ZPos, z);
    }
    // Click zoom through the window: with "Double-click" a double click flies in towards the
    // pointed place in 350 ms, a single click does nothing; with "Disabled" neither zooms.
    struct ClickCase {
        int mode;
        bool doubleClick;
        bool flies;
    } clicks[] = {{0, false, false}, {0, true, true}, {1, false, true}, {2, true, false}};
    for (auto c : clicks) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " double " << c.doubleClick);
        Settings.ClickZoomMode = uint8_t(c.mode);
        Land();
        const double z = r.MapCamera.ZPos;
        if (c.doubleClick) QTest::mouseDClick(Gl(), Qt::LeftButton, {}, QPoint(250, 150));
        else QTest::mouseClick(Gl(), Qt::LeftButton, {}, QPoint(250, 150));
        if (!c.flies) {
            EXPECT_EQ(r.FlyStartTick, -1);
            continue;
        }
        ASSERT_NE(r.FlyStartTick, -1);
        EXPECT_EQ(r.FlyDuration, 350);
        EXPECT_LT(r.FlyToCamera.ZPos, z);
    }
    Settings.ClickZoomMode = 0;

    // Arrows: the centre moves the arrow's way by 40 / 50 pixels.
    Land();
    struct Pan {
        Qt::Key key;
        double dx, dy;  // pixels
    } pans[] = {{Qt::Key_Left, -40, 0}, {Qt::Key_Right, 40, 0}, {Qt::Key_Up, 0, -50}, {Qt::Key_Down, 0, 50}};
    for (auto p : pans) {
        ASSERT_TRUE(MakeActive(w));
        const double x = r.MapCamera.X, y = r.MapCamera.Y;
        QTest::keyClick(Gl(), p.key);
        EXPECT_NEAR(r.MapCamera.X - x, p.dx * r.MapScale.x, 1e-3) << p.key;
        EXPECT_NEAR(r.MapCamera.Y - y, p.dy * r.MapScale.y, 1e-3) << p.key;
    }
}

TEST_F(MapInteraction, ModeButtonsSwitchWithANotice) {
    TFrmMap& w = Open();
    Renderer& r = MainRenderer();
    TDrawPanelActionWrapper* a = w.DrawPanelActions();
    QToolButton* b2 = a->Button2D();
    QToolButton* b3 = a->Button3D();
    ASSERT_TRUE(b2 && b3);
    EXPECT_TRUE(w.TitleBar()->isAncestorOf(b2));
    EXPECT_GE(w.TitleBarLayout(TitleBarZone::Right)->indexOf(b3), 0);
    EXPECT_TRUE(b2->isChecked());
    EXPECT_FALSE(b3->isChecked());

    std::vector<std::string> seen;
    bool visibleDuring = false;
    a->noticeObserver = [&](const std::string& t) {
        seen.push_back(t);
        if (!t.empty()) visibleDuring = a->Notice()->isVisible();
    };
    r.MapCamera.X = -97.5;
    r.MapCamera.Y = 35.25;
    QTest::mouseClick(b3, Qt::LeftButton);
    EXPECT_TRUE(r.Globe3D);
    EXPECT_TRUE(b3->isChecked());
    EXPECT_FALSE(b2->isChecked());
    EXPECT_EQ(seen, (std::vector<std::string>{"Switching to 3D...", ""}));
    EXPECT_TRUE(visibleDuring);
    EXPECT_FALSE(a->Notice()->isVisible());
    EXPECT_EQ(a->NoticeText(), "Graphics device lost. Click to reload map.");
    EXPECT_NEAR(r.ViewCenter().X, -97.5, 1e-3);
    WaitForLines();
    SaveWindowShot("map_interaction_3d.png");

    // A resized panel: the video size label and the viewport follow it.
    w.resize(w.width() - 80, w.height() - 40);
    const std::string size = [&] { return std::to_string(Gl()->width()) + "x" + std::to_string(Gl()->height()); }();
    EXPECT_TRUE(test::WaitFor([&] {
        return w.VideoSizeText() == std::to_string(w.DrawPanelWidget()->width()) + "x" +
                                        std::to_string(w.DrawPanelWidget()->height()) &&
               r.ViewportWidth() == Gl()->width();
    }, 3000)) << w.VideoSizeText() << " vs " << size;

    // Off the globe: no position, "N/A".
    r.SetZoom(kZPosMax);
    QTest::mouseMove(Gl(), QPoint(2, 2));
    EXPECT_EQ(w.StatusText(kPointerPanel), "");
    EXPECT_EQ(w.ProbeValueLabel()->text(), "N/A");

    // Clicking the pressed button changes nothing; 2D comes back with the centre and no tilt.
    QTest::mouseClick(b3, Qt::LeftButton);
    EXPECT_TRUE(r.Globe3D);
    EXPECT_TRUE(b3->isChecked());
    r.Tilt = 12;
    seen.clear();
    QTest::mouseClick(b2, Qt::LeftButton);
    EXPECT_FALSE(r.Globe3D);
    EXPECT_EQ(r.Tilt, 0);
    EXPECT_EQ(w.TiltSlider()->value(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"Switching to 2D...", ""}));
    EXPECT_NEAR(r.MapCamera.X, -97.5, 1e-3);
    EXPECT_NEAR(r.MapCamera.Y, 35.25, 1e-3);

    // The same control is the device-lost notice; a reload that ends hides it.
    r.hooks.deviceLost();
    EXPECT_TRUE(a->Notice()->isVisible());
    EXPECT_EQ(a->NoticeText(), "Graphics device lost. Click to reload map.");
    QApplication::processEvents();
    {
        // What the screen shows: the notice above the GL window, centred over the panel.
        QTest::qWait(200);  // the notice's own X window is mapped
        const QPoint at = w.mapToGlobal(QPoint(0, 0));
        w.screen()->grabWindow(0, at.x(), at.y(), w.width(), w.height())
            .save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/map_interaction_device_lost.png"));
        const QPoint c = a->Notice()->mapTo(&w, QPoint(a->Notice()->width() / 2, 0));
        const QPoint panelCentre = w.DrawPanelWidget()->mapTo(&w, QPoint(w.DrawPanelWidget()->width() / 2, 0));
        EXPECT_NEAR(c.x(), panelCentre.x(), 2);
    }
    r.hooks.reloadStatus("Reloading map...");
    EXPECT_EQ(a->NoticeText(), "Reloading map...");
    r.hooks.reloadStatus("");
    EXPECT_FALSE(a->Notice()->isVisible());
    // A click on the notice reloads the map, which hides it again.
    r.hooks.deviceLost();
    ASSERT_TRUE(a->Notice()->isVisible());
    QTest::mouseClick(a->Notice()->findChild<QPushButton*>("rlMButton"), Qt::LeftButton);
    EXPECT_TRUE(test::WaitFor([&] { return !a->Notice()->isVisible(); }, 5000));
    EXPECT_NE(r.Device(), nullptr);
    EXPECT_FALSE(Gl()->GrabFrame().isNull());
}

TEST_F(MapInteraction, ViewpointsSection) {
    TFrmMap& w = Open();
    Renderer& r = MainRenderer();
    TPresetViewsPanel* v = w.PresetViewsPanel();
    ASSERT_TRUE(OpenSection(w, v, "Viewpoints"));
    // The post-show step started the flight to the default view (over 1000 ms).
    EXPECT_EQ(r.FlyDuration, 1000);
    EXPECT_DOUBLE_EQ(r.FlyToCamera.X, Settings.DefaultView.X);
    // (The window starts in the mode the settings say; the flat map takes the zoom 0.59 closer.)
    EXPECT_NEAR(r.FlyToCamera.ZPos, ClampZPos(Settings.DefaultView.ZPos - (Settings.Start3D ? 0 : 0.59)), 1e-9);
    // A first run reads the shipped list, copied into the data folder.
    EXPECT_TRUE(std::filesystem::exists(DefaultViewpointsPath()));
    ASSERT_GE(Viewpoints().size(), 10u);
    EXPECT_EQ(Viewpoints()[0].name, "North America");
    ASSERT_EQ(v->List()->count(), int(Viewpoints().size()) + 1);
    EXPECT_EQ(v->List()->item(1)->text(), "North America");
    SavePanelShot(v, "map_interaction_viewpoints_default.png");
    Viewpoints().clear();
    v->UpdateViewList();
    ASSERT_EQ(v->List()->count(), 1);
    EXPECT_EQ(v->List()->item(0)->text(), "Default View");

    QString proposal;
    QString answer;
    v->askName = [&](const QString& p) -> std::optional<QString> {
        proposal = p;
        return answer;
    };
    // An empty answer stores nothing.
    answer = "";
    QTest::mouseClick(v->AddButton(), Qt::LeftButton);
    EXPECT_EQ(proposal, "View #1");
    EXPECT_TRUE(Viewpoints().empty());
    answer = "Plains";
    QTest::mouseClick(v->AddButton(), Qt::LeftButton);
    answer = "Gulf coast";
    QTest::mouseClick(v->AddButton(), Qt::LeftButton);
    answer = "Rockies";
    QTest::mouseClick(v->AddButton(), Qt::LeftButton);
    EXPECT_EQ(proposal, "View #3");
    ASSERT_EQ(v->List()->count(), 4);
    EXPECT_EQ(v->List()->item(2)->text(), "Gulf coast");
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ReadFileBytes(ViewpointsPath(), bytes));
    EXPECT_EQ(bytes.size(), 3 * kViewPointRecordSize);

    // A click flies there over 500 ms.
    r.FlyStartTick = -1;
    v->ItemClicked(1);
    EXPECT_NE(r.FlyStartTick, -1);
    EXPECT_EQ(r.FlyDuration, 500);
    Land();

    // "Delete" pressed: "Default View" stays; a viewpoint goes from the list and the file.
    QTest::mouseClick(v->DeleteButton(), Qt::LeftButton);
    ASSERT_TRUE(v->DeleteButton()->isChecked());
    v->ItemClicked(0);
    EXPECT_EQ(v->List()->count(), 4);
    r.FlyStartTick = -1;
    v->ItemClicked(2);
    EXPECT_EQ(r.FlyStartTick, -1);
    ASSERT_EQ(v->List()->count(), 3);
    EXPECT_EQ(v->List()->item(2)->text(), "Rockies");
    ASSERT_TRUE(ReadFileBytes(ViewpointsPath(), bytes));
    EXPECT_EQ(bytes.size(), 2 * kViewPointRecordSize);
    // "Add..." releases "Delete".
    answer = "";
    QTest::mouseClick(v->AddButton(), Qt::LeftButton);
    EXPECT_FALSE(v->DeleteButton()->isChecked());
    SavePanelShot(v, "map_interaction_viewpoints_panel.png");
}

TEST_F(MapInteraction, LayerOrdersSection) {
    TFrmMap& w = Open();
    Renderer& r = MainRenderer();
    TOrderPanel* o = w.OrderPanel();
    ASSERT_TRUE(OpenSection(w, o, "Layer Orders"));
    r.LayerOrder = DefaultLayerOrder();
    o->UpdateLayers();
    EXPECT_EQ(o->Captions(), (QStringList{"City labels", "Vector Field Layer", "Geographic lines", "Fill Overlay Layer",
                                          "Contour Layer", "Color Fill Layer"}));
    EXPECT_EQ(o->List()->dragDropMode(), QAbstractItemView::InternalMove);
    SavePanelShot(o, "map_interaction_layer_orders_panel.png");
    // Two items dragged together to the bottom keep their order there.
    o->MoveRows({0, 2}, -1);
    EXPECT_EQ(o->Captions(), (QStringList{"Vector Field Layer", "Fill Overlay Layer", "Contour Layer",
                                          "Color Fill Layer", "City labels", "Geographic lines"}));
    EXPECT_EQ(r.LayerOrder.front(), (TLayerOrder{1, 0}));
    EXPECT_EQ(r.LayerOrder[1], (TLayerOrder{3, 0}));
    // A layer-order change from elsewhere refreshes the list.
    r.LayerOrder = DefaultLayerOrder();
    r.hooks.layerOrderChanged();
    EXPECT_EQ(o->Captions().front(), "City labels");
}

// ---- the key preview's guards, on plain windows ------------------------------------------------

namespace {
struct KeyWindows {
    QWidget main, other;
    QLineEdit* edit;
    QPushButton* button;
    QLineEdit* otherEdit1;
    QLineEdit* otherEdit2;
    TKeyPreview preview{&main};
    std::map<std::string, int> runs;
    KeyWindows() {
        auto* l = new QVBoxLayout(&main);
        edit = new QLineEdit(&main);
        button = new QPushButton("map", &main);
        l->addWidget(edit);
        l->addWidget(button);
        auto* lo = new QVBoxLayout(&other);
        otherEdit1 = new QLineEdit(&other);
        otherEdit2 = new QLineEdit(&other);
        lo->addWidget(otherEdit1);
        lo->addWidget(otherEdit2);
        auto bind = [this](QKeyCombination k, const std::string& name) {
            preview.Bind(k, [this, name] {
                ++runs[name];
                return true;
            });
        };
        bind(QKeyCombination(Qt::NoModifier, Qt::Key_Left), "left");
        bind(QKeyCombination(Qt::NoModifier, Qt::Key_Tab), "tab");
        bind(QKeyCombination(Qt::NoModifier, Qt::Key_Plus), "plus");
        bind(QKeyCombination(Qt::NoModifier, Qt::Key_Minus), "minus");
        bind(QKeyCombination(Qt::ControlModifier, Qt::Key_U), "ctrl-u");
    }
};
}  // namespace

TEST(KeyPreviewGuards, TextFieldsKeypadAndOtherWindows) {
    if (!test::HaveDisplay()) GTEST_SKIP() << "no display; the test command runs these under xvfb-run";
    test::EnsureApp("app_map_interaction_tests");
    KeyWindows k;
    k.main.show();
    ASSERT_TRUE(MakeActive(k.main));

    // Typed into a line edit: arrows, Tab, "+" and "-" stay in the field.
    k.edit->setFocus();
    k.edit->setText("ab");
    QTest::keyClick(k.edit, Qt::Key_Left);
    QTest::keyClick(k.edit, Qt::Key_Plus, Qt::NoModifier);
    QTest::keyClick(k.edit, Qt::Key_Minus);
    EXPECT_EQ(k.edit->text(), "a+-b");
    QTest::keyClick(k.edit, Qt::Key_Tab);
    EXPECT_EQ(k.runs["left"] + k.runs["plus"] + k.runs["minus"] + k.runs["tab"], 0);
    // Commands with Ctrl still reach the window from a field.
    k.edit->setFocus();
    QTest::keyClick(k.edit, Qt::Key_U, Qt::ControlModifier);
    EXPECT_EQ(k.runs["ctrl-u"], 1);

    // Elsewhere in the main window the bindings run; the keypad's "+" and "-" do nothing.
    ASSERT_TRUE(MakeActive(k.main));
    k.button->setFocus();
    QTest::keyClick(k.button, Qt::Key_Left);
    QTest::keyClick(k.button, Qt::Key_Plus);
    QTest::keyClick(k.button, Qt::Key_Minus);
    EXPECT_EQ(k.runs["left"], 1);
    EXPECT_EQ(k.runs["plus"], 1);
    EXPECT_EQ(k.runs["minus"], 1);
    QTest::keyClick(k.button, Qt::Key_Plus, Qt::KeypadModifier);
    QTest::keyClick(k.button, Qt::Key_Minus, Qt::KeypadModifier);
    EXPECT_EQ(k.runs["plus"], 1);
    EXPECT_EQ(k.runs["minus"], 1);

    // Another of our windows keeps Tab for its own focus chain.
    k.other.show();
    ASSERT_TRUE(MakeActive(k.other));
    k.otherEdit1->setFocus();
    QTest::keyClick(k.otherEdit1, Qt::Key_Tab);
    EXPECT_EQ(k.runs["tab"], 0);
    EXPECT_TRUE(k.otherEdit2->hasFocus());
}
