// The library's exception: a standard exception that carries a wide message.
#pragma once

#include <exception>
#include <string>

namespace Corvale::Exception {

class Ebbwatch_Worker_Exception : public std::exception {
  public:
    explicit Ebbwatch_Worker_Exception(std::wstring text);
    ~Ebbwatch_Worker_Exception() override;
    virtual std::wstring get_message() const;

  private:
    std::wstring message;
};

}  // namespace Corvale::Exception
