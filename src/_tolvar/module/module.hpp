// The module-level functions of module/functions.cpp, for the method table.
#pragma once

#include "base/base.hpp"

PyObject* tolvar_connect(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tolvar_quote_ident(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tolvar_parse_dsn(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tolvar_libpq_version(PyObject* self, PyObject* noargs);
PyObject* tolvar_encrypt_password(PyObject* self, PyObject* args, PyObject* kwargs);
