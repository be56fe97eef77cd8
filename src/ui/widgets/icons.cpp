#include "ui/widgets/icons.h"

#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace quorvel {

namespace {

QString resourceName(Glyph glyph) {
    switch (glyph) {
        case Glyph::add:
            return u"add"_s;
        case Glyph::schedule:
            return u"schedule"_s;
        case Glyph::calendar:
            return u"calendar"_s;
        case Glyph::inboxes:
            return u"inboxes"_s;
        case Glyph::personCheck:
            return u"person_check"_s;
        case Glyph::shield:
            return u"shield"_s;
        case Glyph::sparkle:
            return u"sparkle"_s;
        case Glyph::arrowBack:
            return u"arrow_back"_s;
        case Glyph::visibility:
            return u"visibility"_s;
        case Glyph::visibilityOff:
            return u"visibility_off"_s;
        case Glyph::openInNew:
            return u"open_in_new"_s;
        case Glyph::expandMore:
            return u"expand_more"_s;
        case Glyph::dns:
            return u"dns"_s;
        case Glyph::close:
            return u"close"_s;
        case Glyph::attach:
            return u"attach"_s;
        case Glyph::send:
            return u"send"_s;
        case Glyph::check:
            return u"check"_s;
        case Glyph::inbox:
            return u"inbox"_s;
        case Glyph::draft:
            return u"draft"_s;
        case Glyph::trash:
            return u"delete"_s;
        case Glyph::report:
            return u"report"_s;
        case Glyph::pushPin:
            return u"push_pin"_s;
        case Glyph::outbox:
            return u"outbox"_s;
        case Glyph::error:
            return u"error"_s;
        case Glyph::scheduleSend:
            return u"schedule_send"_s;
        case Glyph::refresh:
            return u"refresh"_s;
        case Glyph::settings:
            return u"settings"_s;
        case Glyph::warning:
            return u"warning"_s;
        case Glyph::archive:
            return u"archive"_s;
        case Glyph::folder:
            return u"folder"_s;
        case Glyph::star:
            return u"star"_s;
        case Glyph::newspaper:
            return u"newspaper"_s;
        case Glyph::receipt:
            return u"receipt"_s;
        case Glyph::block:
            return u"block"_s;
        case Glyph::note:
            return u"note"_s;
        case Glyph::reply:
            return u"reply"_s;
        case Glyph::replyAll:
            return u"reply_all"_s;
        case Glyph::forward:
            return u"forward"_s;
        case Glyph::replyLater:
            return u"reply_later"_s;
        case Glyph::pin:
            return u"pin"_s;
        case Glyph::alarm:
            return u"alarm"_s;
        case Glyph::starFilled:
            return u"star_filled"_s;
        case Glyph::moreVert:
            return u"more_vert"_s;
        case Glyph::forum:
            return u"forum"_s;
        case Glyph::image:
            return u"image"_s;
        case Glyph::pdf:
            return u"pdf"_s;
        case Glyph::table:
            return u"table"_s;
        case Glyph::document:
            return u"document"_s;
        case Glyph::archiveFile:
            return u"archive_file"_s;
        case Glyph::file:
            return u"file"_s;
        case Glyph::download:
            return u"download"_s;
        case Glyph::expandLess:
            return u"expand_less"_s;
        case Glyph::mailOpen:
            return u"mail_open"_s;
        case Glyph::markUnread:
            return u"mark_unread"_s;
        case Glyph::personAdd:
            return u"person_add"_s;
        case Glyph::menu:
            return u"menu"_s;
        case Glyph::search:
            return u"search"_s;
        case Glyph::edit:
            return u"edit"_s;
        case Glyph::markRead:
            return u"mark_read"_s;
        case Glyph::cloud:
            return u"cloud"_s;
        case Glyph::important:
            return u"important"_s;
        case Glyph::mail:
            return u"mail"_s;
        case Glyph::chevronRight:
            return u"chevron_right"_s;
        case Glyph::personRemove:
            return u"person_remove"_s;
    }
    return {};
}

// One parsed drawing per glyph and (opaque) colour; the set of both is small.
QSvgRenderer* renderer(Glyph glyph, const QColor& color) {
    static QHash<quint64, std::shared_ptr<QSvgRenderer>> cache;
    const quint64 key = (quint64(glyph) << 32) | color.rgb();
    auto it = cache.find(key);
    if (it == cache.end()) {
        QFile file(u":/icons/"_s + resourceName(glyph) + u".svg"_s);
        QByteArray svg;
        if (file.open(QIODevice::ReadOnly)) {
            svg = file.readAll();
        }
        svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
        auto r = std::make_shared<QSvgRenderer>(svg);
        it = cache.insert(key, std::move(r));
    }
    return it->get();
}

class GlyphEngine : public PaintedIconEngine {
public:
    GlyphEngine(Glyph glyph, QPalette::ColorRole role, std::optional<QColor> color)
        : glyph_(glyph), role_(role), color_(std::move(color)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor color;
        if (color_) {
            color = *color_;
            if (mode == QIcon::Disabled) {
                color.setAlphaF(color.alphaF() * 0.38f);
            }
        } else {
            const QPalette palette = QGuiApplication::palette();
            color = palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                                  role_);
        }
        QSvgRenderer* svg = renderer(glyph_, QColor(color.rgb()));
        painter->save();
        painter->setOpacity(painter->opacity() * color.alphaF());
        const int side = qMin(rect.width(), rect.height());
        const QRect square(rect.x() + (rect.width() - side) / 2,
                           rect.y() + (rect.height() - side) / 2, side, side);
        svg->render(painter, square);
        painter->restore();
    }

    QIconEngine* clone() const override { return new GlyphEngine(glyph_, role_, color_); }
    QString key() const override { return u"quorvel-glyph"_s; }

private:
    Glyph glyph_;
    QPalette::ColorRole role_;
    std::optional<QColor> color_;
};

}  // namespace

QPixmap PaintedIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
}

QIcon glyphIcon(Glyph glyph, QPalette::ColorRole role) {
    return QIcon(new GlyphEngine(glyph, role, std::nullopt));
}

QIcon glyphIcon(Glyph glyph, const QColor& color) {
    return QIcon(new GlyphEngine(glyph, QPalette::WindowText, color));
}

}  // namespace quorvel
