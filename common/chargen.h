/*
 * chargen.h - the character-generator server on TCP port 19.
 *
 * One task serves every connection through lwIP's socket interface: each connected
 * client receives an endless stream of lines (chargen_line.h) ended by a line feed
 * and a carriage return, starting at "!" on every connection; what a client sends is
 * read and dropped. Its sockets are non-blocking and it waits only in its select, so a
 * client that does not read, or one that floods it, holds up no other. Include only with
 * lwIP's headers, never with the host's sockets.
 */
#ifndef VANDREL_CHARGEN_H
#define VANDREL_CHARGEN_H

#include "lwip/sys.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Starts the server task: lwIP's thread request at priority 254, which the layer
 * serves at priority 1 (or the next higher priority with a free slot).
 * @return the task, or null when none could be created
 */
sys_thread_t chargen_start(void);

#ifdef __cplusplus
}
#endif

#endif /* VANDREL_CHARGEN_H */
