#pragma once

// The program's line icons. They are drawn in one colour: either a fixed one or a role
// of the application palette read when the icon paints, so icons follow a theme switch.

#include <QColor>
#include <QIcon>
#include <QIconEngine>
#include <QPalette>

namespace quorvel {

enum class Glyph {
    add,            // plus
    schedule,       // clock
    calendar,       // calendar page
    inboxes,        // two stacked inbox trays
    personCheck,    // person with a check mark
    shield,         // shield with a check mark
    sparkle,        // sparkles
    arrowBack,      // arrow pointing left
    visibility,     // open eye
    visibilityOff,  // crossed-out eye
    openInNew,      // box with an arrow leaving it
    expandMore,     // chevron pointing down
    dns,            // two stacked server units
    close,          // cross
    attach,         // paper clip
    send,           // paper plane
    check,          // check mark
    inbox,          // inbox tray
    draft,          // page being written
    trash,          // waste bin
    report,         // octagon with an exclamation mark
    archive,        // archive box
    folder,         // folder
    star,           // star
    newspaper,      // newspaper
    receipt,        // receipt
    block,          // crossed-out circle
    note,           // note with a folded corner
    // The reader's.
    reply,        // arrow curving back left
    replyAll,     // two arrows curving back left
    forward,      // arrow curving right
    replyLater,   // reply arrow with a clock
    pin,          // push pin
    alarm,        // alarm clock
    starFilled,   // filled star
    moreVert,     // three dots in a column
    forum,        // two speech bubbles
    image,        // picture
    pdf,          // page with a PDF mark
    table,        // grid of cells
    document,     // page with lines
    archiveFile,  // page with a zipper
    file,         // blank page
    download,     // arrow down to a line
    expandLess,   // chevron pointing up
    mailOpen,     // open envelope
    markUnread,   // envelope with a dot
    personAdd,    // person with a plus
    // The message list's.
    menu,       // three horizontal lines
    search,     // magnifying glass
    edit,       // pen
    markRead,   // open envelope
    cloud,      // cloud
    important,  // label arrow
    // The sidebar's.
    pushPin,       // push pin
    outbox,        // tray with an arrow leaving it
    error,         // circle with an exclamation mark
    scheduleSend,  // paper plane with a clock
    refresh,       // circular arrow
    settings,      // gear
    warning,       // warning triangle
    // The settings'.
    mail,          // closed envelope
    chevronRight,  // chevron pointing right
    personRemove,  // person with a minus
};

QIcon glyphIcon(Glyph glyph, QPalette::ColorRole role = QPalette::WindowText);
QIcon glyphIcon(Glyph glyph, const QColor& color);

// An icon engine that draws its icon in paint(); a pixmap is that drawing, anti-aliased,
// on a transparent background.
class PaintedIconEngine : public QIconEngine {
public:
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
};

}  // namespace quorvel
