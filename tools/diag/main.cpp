#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <memory>

#include "diag.h"
#include "ui/reader/web_engine.h"

namespace quorvel::diag {

namespace {
QList<DiagCommand*>& registry() {
    static QList<DiagCommand*> commands;
    return commands;
}
}  // namespace

DiagCommand::DiagCommand(const char* n, const char* u, Run r)
    : name(n), usage(u), run(std::move(r)) {
    registry().append(this);
}

QByteArray readStdin() {
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        return {};
    }
    return in.readAll();
}

void writeStdout(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void writeStderr(const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
}

}  // namespace quorvel::diag

int main(int argc, char* argv[]) {
    using namespace quorvel::diag;
    // `render` shows mail in the reader's web view, off screen: it needs the reader's
    // scheme registered before the application exists, and a widget application.
    const bool widgets = argc > 1 && std::strcmp(argv[1], "render") == 0;
    std::unique_ptr<QCoreApplication> application;
    if (widgets) {
        quorvel::registerMailScheme();
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        application = std::make_unique<QApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QStringList args = QCoreApplication::arguments().mid(1);
    if (!args.isEmpty()) {
        const QString name = args.takeFirst();
        for (DiagCommand* cmd : registry()) {
            if (name == QLatin1String(cmd->name)) {
                try {
                    return cmd->run(args);
                } catch (const std::exception& e) {
                    writeStderr(QString::fromUtf8(e.what()));
                    return 1;
                }
            }
        }
        writeStderr(QStringLiteral("unknown command: ") + name);
    }
    QString usage = QStringLiteral("usage: quorvel-diag <command> [options]\ncommands:");
    for (DiagCommand* cmd : registry()) {
        usage += QStringLiteral("\n  ") + QLatin1String(cmd->usage);
    }
    writeStderr(usage);
    return 2;
}
