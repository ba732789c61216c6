// The library's exception type.
#include "worker_exception.h"

#include <utility>

namespace Corvale::Exception {

Ebbwatch_Worker_Exception::Ebbwatch_Worker_Exception(std::wstring text) : message(std::move(text)) {}

Ebbwatch_Worker_Exception::~Ebbwatch_Worker_Exception() = default;

// Returns a copy: a c_str() pointer taken from the unnamed result, as in run(), dies with the full
// expression.
std::wstring Ebbwatch_Worker_Exception::get_message() const { return message; }

}  // namespace Corvale::Exception
