#pragma once

// One Russian sentence for the user from any failure of the mail engine, the store or
// the protocol clients below them.

#include <QString>
#include <exception>

namespace quorvel {

QString explainError(const std::exception& error);
// A null pointer or a value that is no std::exception still gives a sentence.
QString explainError(const std::exception_ptr& error);

}  // namespace quorvel
