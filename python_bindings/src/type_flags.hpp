#pragma once
// Type flags missing from older interpreters. Without
// Py_TPFLAGS_DISALLOW_INSTANTIATION a class keeps no constructor because its
// `tp_new` is cleared after creation instead (TESSRA_CLEAR_TP_NEW).

#include <Python.h>

#ifndef Py_TPFLAGS_IMMUTABLETYPE
#define Py_TPFLAGS_IMMUTABLETYPE 0
#endif
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
#define Py_TPFLAGS_DISALLOW_INSTANTIATION 0
#define TESSRA_CLEAR_TP_NEW 1
#endif
