// Core-file size limit of the process ("--COREDUMP").
#pragma once

// Raises the hard and soft core-file limits to unlimited (`enable`) or sets the soft limit to 0;
// failures are logged.
void SetCorefileLimit(bool enable);
