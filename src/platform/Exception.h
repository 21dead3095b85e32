// The program's exception classes: the base that the top-level handler and the
// toolkit's exception display recognise, and the kinds that the lower layers raise.
#pragma once

#include <stdexcept>
#include <string>

// Base of every failure the program raises on purpose. Anything else that is thrown
// counts as "another object" at the entry point's handler.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string &message) : std::runtime_error(message) {}
};

// An embedded resource that was asked for does not exist.
class EResNotFound : public Exception {
public:
    explicit EResNotFound(const std::string &name) : Exception("Resource " + name + " not found") {}
};

// A file could not be created or written.
class EFCreateError : public Exception {
public:
    explicit EFCreateError(const std::string &message) : Exception(message) {}
};
