#pragma once
// "User Shapefiles": the user's own shapefiles with "Add", "Style Editor" and "Remove".
#include <QWidget>

#include <functional>
#include <string>

class QLineEdit;
class QListWidget;
class QPushButton;

namespace nimbrel {

class TFrmShapefiles : public QWidget {
    Q_OBJECT
public:
    explicit TFrmShapefiles(QWidget* parent = nullptr);
    ~TFrmShapefiles() override;
    static TFrmShapefiles* Show(QWidget* owner);
    static TFrmShapefiles* Existing();

    // Messages (default: a message box) and the line tile rebuild after "Remove".
    static std::function<void(const std::string&)> messageHook;
    static std::function<void()> rebuildTiles;

    void UpdateShapefileList();
    void Add();
    void Remove();
    void StyleEditor();

    QLineEdit* fileEdit = nullptr;
    QPushButton* addButton = nullptr;
    QPushButton* browseButton = nullptr;
    QListWidget* list = nullptr;
    QPushButton* styleButton = nullptr;
    QPushButton* removeButton = nullptr;

private:
    void Message(const std::string& text);
    void UpdateButtons();
};

}  // namespace nimbrel
