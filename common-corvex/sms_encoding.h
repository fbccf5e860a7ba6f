// sms_encoding: the encoding number that travels with a message text through
// every program: request files, driver job files, the received-message report
// and the inbox row all carry it as this one small code.
#pragma once

enum sms_encoding {
  SMS_ENC_ASCII = 0,     // GSM alphabet (sent through the PCCP437 character set)
  SMS_ENC_EXTENDED = 1,  // extended ASCII (8-bit data)
  SMS_ENC_UNICODE = 2,   // UCS-2 as hexadecimal text
};

// The encoding a number stands for: 0 and 1 as they are, anything else
// Unicode (the sending side treats every other value as Unicode).
inline sms_encoding sms_encoding_of(int value) {
  return value == SMS_ENC_ASCII ? SMS_ENC_ASCII : value == SMS_ENC_EXTENDED ? SMS_ENC_EXTENDED : SMS_ENC_UNICODE;
}
