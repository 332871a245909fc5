#pragma once
// A file waiting to be sent with a share.

#include <string>

#include "platform/encoding/uuid.hpp"

namespace tamrel {

struct PendingAttachment {
  // A fresh random id, so two attachments with the same name and bytes stay distinct.
  PendingAttachment(std::string name, std::string data)
      : id(UUID::make()), name(std::move(name)), data(std::move(data)) {}

  UUID id;
  std::string name;  // the file name with its extension
  std::string data;  // the file's bytes
};

}  // namespace tamrel
