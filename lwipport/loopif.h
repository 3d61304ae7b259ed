/*
 * loopif.h - the loopback interface's set-up function for netif_add.
 */
#ifndef VANDREL_LOOPIF_H
#define VANDREL_LOOPIF_H

#include "lwip/err.h"

#ifdef __cplusplus
extern "C" {
#endif

struct netif;

/**
 * Sets up a network interface as a loopback interface, named "lo": every packet it
 * sends is copied into a queue of its own and handed back to lwIP's input by the tcpip
 * thread, at most a fixed number of packets a tick (loopif.cpp). Give it to netif_add
 * with tcpip_input as the input function; a program has one loopback interface.
 * @return ERR_OK
 */
err_t loopif_init(struct netif *netif);

#ifdef __cplusplus
}
#endif

#endif /* VANDREL_LOOPIF_H */
