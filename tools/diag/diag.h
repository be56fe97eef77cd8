#pragma once

// Sub-commands of quorvel-diag register themselves with a DiagCommand at namespace
// scope in their own source file.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QEventLoop>
#include <QStringList>
#include <exception>
#include <functional>
#include <optional>

namespace quorvel::diag {

struct DiagCommand {
    using Run = std::function<int(const QStringList& args)>;
    DiagCommand(const char* name, const char* usage, Run run);

    const char* name;
    const char* usage;
    Run run;
};

QByteArray readStdin();
void writeStdout(const QByteArray& bytes);
void writeStderr(const QString& text);

// Runs a coroutine to its end on this thread's event loop; its exception is rethrown.
template <class T>
T runTask(QCoro::Task<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto wrapper = [&]() -> QCoro::Task<> {
        try {
            value = co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = wrapper();
    if (!done) {
        loop.exec();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*value);
}

inline void runTask(QCoro::Task<> task) {
    runTask([&]() -> QCoro::Task<int> {
        co_await std::move(task);
        co_return 0;
    }());
}

}  // namespace quorvel::diag
