// The program's error kinds. Every message is a user-facing text.
#pragma once

#include <stdexcept>
#include <string>

namespace tracemill {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bad content: a value, a file's contents, a shape.
class InvalidValueError : public Error {
 public:
  using Error::Error;
};

// A channel expression the language refuses.
class ExpressionError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Anything wrong with an AFR target map file.
class AfrTargetError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Link-level and file-system failures.
class IoError : public Error {
 public:
  using Error::Error;
};

// The serial line stayed silent.
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// An ECM family, variable or key that is not there.
class LookupError : public Error {
 public:
  using Error::Error;
};

// An index outside a sequence.
class IndexError : public LookupError {
 public:
  using LookupError::LookupError;
};

// Arithmetic on literal numbers in the expression language.
class ZeroDivisionError : public Error {
 public:
  using Error::Error;
};

class OverflowError : public Error {
 public:
  using Error::Error;
};

// Wrong kind of operand or argument (too few arguments, a non-real result).
class TypeError : public Error {
 public:
  using Error::Error;
};

}  // namespace tracemill
