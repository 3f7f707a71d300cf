// Keeps the pending exception aside while clean-up code that may raise runs,
// and puts it back afterwards: the first error is the one the caller sees.
#pragma once

#include "base/base.hpp"

namespace tv {

class saved_exception {
public:
#if PY_VERSION_HEX >= 0x030C0000
    saved_exception() noexcept : exc_(PyErr_GetRaisedException()) {}
    ~saved_exception()
    {
        if (exc_) {
            PyErr_Clear();
            PyErr_SetRaisedException(exc_);
        }
    }
#else
    saved_exception() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ~saved_exception()
    {
        if (type_) {
            PyErr_Clear();
            PyErr_Restore(type_, value_, tb_);
        }
    }
#endif
    saved_exception(const saved_exception&) = delete;
    saved_exception& operator=(const saved_exception&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
};

}  // namespace tv
