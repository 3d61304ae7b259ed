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
 * sends is handed back to lwIP's input through lwIP's own loopback queue
 * (netif_loop_output), which the tcpip thread drains. Give it to netif_add with
 * tcpip_input as the input function.
 * @return ERR_OK
 */
err_t loopif_init(struct netif *netif);

#ifdef __cplusplus
}
#endif

#endif /* VANDREL_LOOPIF_H */
