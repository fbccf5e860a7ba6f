// receive: the receive path of the driver as the AT layer and the main loop
// call it. This file reads what the modem sends outside a dialogue and cuts
// "+CMT:" blocks; parsing a block, the unread-message sweep and reading a
// stored message are the receive path proper and live here as well.
#pragma once

#include <stddef.h>

// Reads what the modem sent outside a dialogue and handles it.
void receive_new_sms(void);

// Calls fn for every "+CMT:" block in text (from one "+CMT:" to the next or
// to the end), with the block as a terminated copy and its length.
void for_each_cmt_block(const char *text, void (*fn)(char *block, size_t len));

// Handles every "+CMT:" block of text, counting each as received.
void read_new_sms_buffer(const char *text);

// Parses one "+CMT:" block and reports the message.
void read_new_sms(char *block, size_t len);

// The unread-message sweep.
void process_rec_unread(void);

// Reads the stored message that a "+CMTI:" line of response announces.
void read_announced_message(const char *response);
