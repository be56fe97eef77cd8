#include "ui/widgets/icon_button.h"

#include <QToolButton>

#include "ui/widgets/icons.h"

namespace quorvel {

QToolButton* iconButton(Glyph glyph, const QString& label, const QString& name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(glyphIcon(glyph));
    button->setIconSize(QSize(22, 22));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("iconButton", true);
    button->setToolTip(label);
    button->setAccessibleName(label);
    return button;
}

}  // namespace quorvel
