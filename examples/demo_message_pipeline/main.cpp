/*
 * demo_message_pipeline - one message buffer travels through a chain of tasks.
 *
 * The first task puts a command, a task to forward to and a text into a message buffer
 * and sends it to the processor task. The processor changes the text's letter case in
 * place and forwards the same buffer to the printer task, which prints the text and gives
 * the buffer back to the pool. Two texts go through, one made upper case and one lower
 * case; each buffer has exactly one owner at a time.
 */
#include <stddef.h>
#include <stdint.h>

#include "svc.h"
#include "vdl_config.h"

/* ---- The record laid over a message buffer --------------------------------------------- */

static const int32_t CMD_TO_UPPER = 1;
static const int32_t CMD_TO_LOWER = 2;

struct pipeline_msg {
    int32_t command;         /* CMD_TO_UPPER or CMD_TO_LOWER; anything else is dropped */
    VdlTask *forward_to;     /* where the processor sends the converted text; null drops it */
    char text[VDLCFG_MAX_MESSAGE_BYTES - 2 * sizeof(VdlTask *)];   /* the rest of the payload */
};
static_assert(offsetof(pipeline_msg, text) == 2 * sizeof(VdlTask *),
              "the text must start right after the aligned fields");
static_assert(sizeof(pipeline_msg) <= VDLCFG_MAX_MESSAGE_BYTES,
              "the record must fit a message buffer");

/* ---- Globals ------------------------------------------------------------------------------- */

SVC_HEAP_AREA(8192);

/* ---- Helpers ------------------------------------------------------------------------------- */

/* Copies a text into the record, cut to what fits with its terminating zero. */
static void copy_text(pipeline_msg *msg, const char *text)
{
    size_t i = 0;
    while (i < sizeof msg->text - 1 && text[i] != '\0') {
        msg->text[i] = text[i];
        ++i;
    }
    msg->text[i] = '\0';
}

/* Takes a buffer, fills it and sends it to the processor.
   @return the result of the send; 0 when no buffer came, so the text is skipped silently */
static int32_t send_text(VdlTask *processor, int32_t command, VdlTask *printer,
                         const char *text)
{
    pipeline_msg *msg = static_cast<pipeline_msg *>(vdlMessageAlloc());
    if (msg == nullptr) {
        return 0;
    }
    msg->command = command;
    msg->forward_to = printer;
    copy_text(msg, text);
    return vdlMessageSend(msg, processor);
}

/* ---- Tasks ------------------------------------------------------------------------------- */

/* Changes the case of each text, then forwards it. */
static void processorTask(void *arg)
{
    for (;;) {
        pipeline_msg *msg = static_cast<pipeline_msg *>(vdlMessageWait(VDL_WAIT_FOREVER));
        if (msg == nullptr) {
            return;
        }
        if (msg->command != CMD_TO_UPPER && msg->command != CMD_TO_LOWER) {
            vdlMessageFree(msg);
            continue;
        }
        for (char *p = msg->text; *p != '\0'; ++p) {
            if (msg->command == CMD_TO_UPPER && *p >= 'a' && *p <= 'z') {
                *p = static_cast<char>(*p - 32);
            } else if (msg->command == CMD_TO_LOWER && *p >= 'A' && *p <= 'Z') {
                *p = static_cast<char>(*p + 32);
            }
        }
        if (msg->forward_to == nullptr) {
            vdlMessageFree(msg);
            continue;
        }
        /* A refused send has given the buffer back to the pool already. */
        if (vdlMessageSend(msg, msg->forward_to) != 0) {
            svcPrintString("processorTask: Failed to send message\n");
        }
    }
}

/* Prints each text (it brings its own line feed) and gives the buffer back. */
static void printerTask(void *arg)
{
    for (;;) {
        pipeline_msg *msg = static_cast<pipeline_msg *>(vdlMessageWait(VDL_WAIT_FOREVER));
        if (msg == nullptr) {
            return;
        }
        uintptr_t args[] = {reinterpret_cast<uintptr_t>(msg->text)};
        svcPrintf("printer task: %s", args);
        vdlMessageFree(msg);
    }
}

static void firsttask(void *arg)
{
    VdlTask *printer = svcTaskCreate(printerTask, nullptr, 2, 0, "printer");
    if (printer == nullptr) {
        svcPrintString("Failed to start printer task!\n");
        return;
    }
    VdlTask *processor = svcTaskCreate(processorTask, nullptr, 3, 0, "processor");
    if (processor == nullptr) {
        svcPrintString("Failed to start processor task!\n");
        return;
    }

    if (send_text(processor, CMD_TO_UPPER, printer, "heLlo WorlD!\n") != 0) {
        svcPrintString("failed to send message 1\n");
    }
    if (send_text(processor, CMD_TO_LOWER, printer, "THIS ARE small LETTERS\n") != 0) {
        svcPrintString("failed to send message 2\n");
    }
}

int main()
{
    svcInit(firsttask, nullptr, 1, 0, 0);
}
