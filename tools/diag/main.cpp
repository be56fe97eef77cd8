#include <QCoreApplication>
#include <QFile>
#include <cstdio>

#include "diag.h"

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
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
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
