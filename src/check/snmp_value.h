#pragma once

// Text forms of the values an SNMP agent returns, as the check reports them.

#include <string>

#include "check/snmp_ber.h"

namespace kestrune::check {

// The text of one returned binding, chosen by its type tag; "<nil>" for
// NULL, the exception values and every tag without a text form.
std::string pduValueToString(const SnmpVarBind& binding);

// The shortest decimal text that reads back to the same value (at the
// value's own precision), in exponent form ("1.5e-05", "1e+21") when the
// decimal exponent is below -4 or at least 6.
std::string shortestFloatText(float value);
std::string shortestFloatText(double value);

} // namespace kestrune::check
