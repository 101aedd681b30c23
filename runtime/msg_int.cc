/*
 * Clones the number attachment through its private copy constructor, which outside callers cannot
 * use.
 */
#include "runtime/msg_int.h"

MSG_int* MSG_int::clone() const { return new MSG_int(*this); }

MSG_int::~MSG_int() = default;
