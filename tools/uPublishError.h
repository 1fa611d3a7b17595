// The one error type of the publisher's tool: its text names the file or
// folder concerned and the cause.
#pragma once
#include <stdexcept>
#include <string>

class TPublishError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
