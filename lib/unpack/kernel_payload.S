/* The compressed kernel, right behind the entries. */
	.section .head.payload, "a"
	.globl kernel_payload_start, kernel_payload_end
kernel_payload_start:
	.incbin KERNEL_PAYLOAD_FILE
kernel_payload_end:
