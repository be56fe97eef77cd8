#pragma once

#include "core/errors.h"

namespace quorvel {

// A failure of the AI assistant: one complete Russian sentence for the user, shown
// unchanged by the screen that asked.
class AiError : public Error {
    using Error::Error;
};

}  // namespace quorvel
