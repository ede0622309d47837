// What a str object can be turned into without side effects: whether it has
// a UTF-8 form at all, and a form of it that always has one, for messages.
#pragma once

#include "compat.hpp"

namespace ravezavod {

// has_utf8_form tells whether the str |text| (ready) can be encoded as UTF-8,
// that is holds no lone surrogate; it neither allocates nor caches anything
// on |text|.
bool has_utf8_form(PyObject* text) noexcept;

// lenient_text returns |text| (a str) as a str that has a UTF-8 form, for
// messages: lone surrogates are encoded with "surrogatepass" and the
// resulting invalid sequences decoded as U+FFFD. New reference, or nullptr
// with an exception.
PyObject* lenient_text(PyObject* text) noexcept;

}  // namespace ravezavod
