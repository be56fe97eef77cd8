#include "app/window_place.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <exception>

#include "core/models/json.h"
#include "core/storage/storage.h"

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

const QString kFile = u"window.json"_s;
constexpr int kMinimumSide = 200;

// Saves the window's place as it hides and as the program quits.
class PlaceKeeper : public QObject {
public:
    PlaceKeeper(QWidget* window, Storage storage)
        : QObject(window), window_(window), storage_(std::move(storage)) {
        window->installEventFilter(this);
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { save(); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Hide) {
            save();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void save() {
        if (window_ != nullptr) {
            saveWindowPlace(window_, storage_);
        }
    }

    QPointer<QWidget> window_;
    Storage storage_;
};

std::optional<int> intAt(const JsonValue& object, const char* key) {
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsInt()) {
        return std::nullopt;
    }
    return it->value.GetInt();
}

}  // namespace

std::optional<WindowPlace> readWindowPlace(const Storage& storage) {
    std::shared_ptr<JsonDocument> doc;
    try {
        doc = Storage::readJsonFile(storage.path(kFile));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (doc == nullptr || !doc->IsObject()) {
        return std::nullopt;
    }
    const std::optional<int> x = intAt(*doc, "x");
    const std::optional<int> y = intAt(*doc, "y");
    const std::optional<int> width = intAt(*doc, "width");
    const std::optional<int> height = intAt(*doc, "height");
    if (!x || !y || !width || !height || *width < kMinimumSide || *height < kMinimumSide) {
        return std::nullopt;
    }
    WindowPlace place;
    place.normal = QRect(*x, *y, *width, *height);
    const auto maximized = doc->FindMember("maximized");
    place.maximized =
        maximized != doc->MemberEnd() && maximized->value.IsBool() && maximized->value.GetBool();
    return place;
}

void saveWindowPlace(const QWidget* window, const Storage& storage) {
    const bool maximized = window->isMaximized();
    const QRect normal = maximized ? window->normalGeometry() : window->geometry();
    if (!normal.isValid()) {
        return;
    }
    JsonOut out;
    out.startObject();
    out.key("x");
    out.integer(normal.x());
    out.key("y");
    out.integer(normal.y());
    out.key("width");
    out.integer(normal.width());
    out.key("height");
    out.integer(normal.height());
    out.key("maximized");
    out.boolean(maximized);
    out.endObject();
    try {
        storage.writeJsonNow(kFile, out.bytes());
    } catch (const std::exception&) {
        // Only the window's place is lost.
    }
}

void restoreWindowPlace(QWidget* window, const Storage& storage) {
    const std::optional<WindowPlace> place = readWindowPlace(storage);
    if (!place) {
        return;
    }
    // A place on a monitor that is gone would open the window out of sight: at least its
    // top left corner must lie on a screen that is there.
    bool onScreen = false;
    for (const QScreen* screen : QGuiApplication::screens()) {
        onScreen = onScreen || screen->availableGeometry().contains(place->normal.topLeft());
    }
    if (!onScreen) {
        return;
    }
    window->setGeometry(place->normal);
    if (place->maximized) {
        window->setWindowState(window->windowState() | Qt::WindowMaximized);
    }
}

void keepWindowPlace(QWidget* window, const Storage& storage) {
    restoreWindowPlace(window, storage);
    new PlaceKeeper(window, storage);
}

}  // namespace quorvel
