#pragma once

#include <QScrollArea>
#include <QStringList>

class QHBoxLayout;

namespace quorvel {

// The attached files of the compose page as a row of chips: the file's name with an
// attachment icon and a control that takes it off again.
class AttachmentChips : public QScrollArea {
    Q_OBJECT

public:
    explicit AttachmentChips(QWidget* parent = nullptr);

    void setFiles(const QStringList& paths);
    // The names the chips show, in order.
    QStringList names() const;
    // The remove control of chip `index`.
    QWidget* removeButton(int index) const;

    // The part of a path after its last separator ("\" or "/").
    static QString fileName(const QString& path);

Q_SIGNALS:
    void removeRequested(int index);

private:
    QWidget* strip_;
    QHBoxLayout* layout_;
    QList<QWidget*> chips_;
};

}  // namespace quorvel
