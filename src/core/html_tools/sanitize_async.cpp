/*
 * Runs sanitizeHtml directly for short messages; a longer one is moved into a worker's lambda,
 * which then owns the text, and its result is awaited.
 */
#include <qcoro/qcorofuture.h>

#include <QtConcurrent/QtConcurrentRun>

#include "core/html_tools/html_tools.h"

namespace quorvel {

QCoro::Task<SafeHtml> sanitizeHtmlAsync(QString html, bool allowRemote) {
    if (html.size() < kSanitizeOnWorkerFrom) {
        co_return sanitizeHtml(html, allowRemote);
    }
    QFuture<SafeHtml> done = QtConcurrent::run(
        [html = std::move(html), allowRemote] { return sanitizeHtml(html, allowRemote); });
    co_return co_await done;
}

}  // namespace quorvel
