/*
 * lwipopts.h - lwIP's build settings for demo_tcpip_chargen.
 *
 * lwIP runs with its operating-system layer on the kernel (lwipport/sys_arch.cpp):
 * the tcpip thread at priority 2, the sequential socket interface for the chargen
 * server and client, TCP over the loopback interface 127.0.0.1 only. Settings left out
 * here keep lwIP's defaults. Where lwIP's own sanity checks (core/init.c) ask for more
 * than the figure the demonstration was sized for, the setting is the least they
 * accept, and its comment says so.
 */
#ifndef VANDREL_LWIPOPTS_H
#define VANDREL_LWIPOPTS_H

/* ---- Operating system ------------------------------------------------------------ */

#define NO_SYS                      0
#define SYS_LIGHTWEIGHT_PROT        1   /* sys_arch_protect: one recursive kernel mutex */
#define LWIP_COMPAT_MUTEX           1   /* lwIP's mutexes are binary semaphores of the layer */
#define LWIP_TCPIP_CORE_LOCKING     0   /* socket calls go through the tcpip thread's mailbox */
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define TCPIP_THREAD_PRIO           2
#define TCPIP_THREAD_STACKSIZE      0   /* the port's minimum */
#define TCPIP_THREAD_NAME           "tcpip"
/* Mailboxes have no limit of their own: the sizes lwIP passes (TCPIP_MBOX_SIZE and the
   DEFAULT_*_RECVMBOX_SIZE settings, lwIP's defaults) are ignored. */
#define LWIP_NETCONN_SEM_PER_THREAD 0
#define LWIP_NETCONN_FULLDUPLEX     0

/* ---- Memory ---------------------------------------------------------------------- */

#define MEM_ALIGNMENT               8   /* 64-bit host */
/* Every connection has both its ends in this one heap (server and clients share the
   loopback interface), and a peer that does not read keeps what lwIP allows at each end:
   up to a receive window of data at the client and a send buffer at the server, in
   segment buffers of up to TCP_MSS plus headers each. Two such peers and the server's
   flooded receive windows alone fill 8192 bytes, leaving nothing for a client that reads.
   A reader beside two flooders has used up to 16776 bytes on a busy host (14744 on an
   idle one); in 16384 bytes the flooders' small segments then take every piece freed,
   the reader's full segments never find room again and its stream stops for good.
   32768 holds the most measured with room to spare. */
#define MEM_SIZE                    32768
#define MEMP_NUM_PBUF               8
#define MEMP_NUM_RAW_PCB            4
#define MEMP_NUM_UDP_PCB            4
#define MEMP_NUM_TCP_PCB            8
#define MEMP_NUM_TCP_PCB_LISTEN     8
#define MEMP_NUM_TCP_SEG            32
#define MEMP_NUM_NETBUF             8
#define MEMP_NUM_NETCONN            8   /* 8 sockets; lwIP's fd_set has one bit each */
#define MEMP_NUM_TCPIP_MSG_API      32
#define MEMP_NUM_TCPIP_MSG_INPKT    32
#define MEMP_NUM_SYS_TIMEOUT        6
#define PBUF_POOL_SIZE              16
#define PBUF_POOL_BUFSIZE           256

/* ---- Protocols ------------------------------------------------------------------- */

#define LWIP_IPV4                   1
#define LWIP_IPV6                   0
#define LWIP_ARP                    0
#define LWIP_ETHERNET               0
#define LWIP_DHCP                   0
#define LWIP_AUTOIP                 0
#define LWIP_IGMP                   0
#define LWIP_DNS                    0
#define IP_REASSEMBLY               1
#define IP_FRAG                     1
#define IP_DEFAULT_TTL              255
#define LWIP_RAW                    1
#define LWIP_UDP                    1
#define LWIP_TCP                    1
#define TCP_MSS                     512
#define TCP_WND                     2048
/* The demonstration was sized for a send buffer of 512 bytes; lwIP demands at least
   two segments (2 * TCP_MSS), so this is the least it accepts. */
#define TCP_SND_BUF                 (2 * TCP_MSS)
/* A connection is writable while more than half of its send buffer is free. lwIP
   2.1's own default for a buffer this small (TCP_SND_BUF - 1) reports it writable only
   once everything sent is acknowledged: one 61-byte chargen line per delayed ACK. */
#define TCP_SNDLOWAT                (TCP_SND_BUF / 2)

/* ---- Interfaces ------------------------------------------------------------------ */

/* lwipport's loopif_init queues and drains the loopback packets itself, with a budget
   per tick (see loopif.cpp); lwIP's own queue (netif_poll) would hand on the packets that
   handling a packet sends back in the same call, without end if two ends keep answering
   each other, and the tcpip thread would never give way to the tasks below it. Without
   it, lwIP routes 127.0.0.1 to that interface by its address and mask. */
#define LWIP_NETIF_LOOPBACK         0
#define LWIP_HAVE_LOOPIF            0   /* no loopback interface of lwIP's own */
#define LWIP_NETIF_API              0
#define LWIP_NETIF_STATUS_CALLBACK  0
#define LWIP_NETIF_LINK_CALLBACK    0
#define PPP_SUPPORT                 0
#define SLIP_SUPPORT                0

/* ---- Sequential and socket interfaces -------------------------------------------- */

#define LWIP_NETCONN                1
#define LWIP_SOCKET                 1
#define LWIP_SOCKET_SELECT          1
#define LWIP_SOCKET_POLL            0
#define LWIP_COMPAT_SOCKETS         0   /* the programs call lwip_socket, lwip_read ... */
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_SO_RCVTIMEO            0
#define LWIP_SO_SNDTIMEO            0

/* ---- Statistics, checks ---------------------------------------------------------- */

#define LWIP_STATS                  1
#define LWIP_STATS_DISPLAY          0
#define SYS_STATS                   1

#endif /* VANDREL_LWIPOPTS_H */
