#pragma once

// The one exception type of the layout database: a message text. Callers that
// turn layout failures into results catch it before std::exception.

#include <exception>
#include <string>
#include <utility>

namespace tl {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}

    const std::string& msg() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace tl
