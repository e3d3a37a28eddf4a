#pragma once
// The permissions the keyboard features need. On Linux both are granted when the X
// display opens with the extensions used: XTEST to type and paste (accessibility), RECORD
// to watch the keyboard (input monitoring).

namespace parlen::platform::permissions {

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool accessibility_granted() = 0;
  virtual bool input_monitoring_granted() = 0;
};

}  // namespace parlen::platform::permissions
