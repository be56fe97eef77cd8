#pragma once

#include <QString>

class QToolButton;
class QWidget;

namespace quorvel {

enum class Glyph;

// A button that shows only an icon, in the theme's icon-button look. Its tooltip and its
// accessible name are both `label`; `name` is its object name.
QToolButton* iconButton(Glyph glyph, const QString& label, const QString& name,
                        QWidget* parent = nullptr);

}  // namespace quorvel
