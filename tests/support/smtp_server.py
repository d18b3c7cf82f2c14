#!/usr/bin/python3
"""SMTP server for tests (aiosmtpd), on 127.0.0.1 and a free port.

Prints the port on the first line of stdout and exits when its stdin closes or on SIGTERM.

  --dir DIR            records into DIR: every mail as mail-N.json ({"from", "to": [...],
                       "data": the message as received, latin-1, and "subject" and "text" as
                       Python's mail parser decodes them}), and the whole exchange in
                       exchange.log, one line each: "C: ..." from the client, "S: ..." from us
  --refuse-rcpt ADDR   answers RCPT TO for ADDR with 550 (repeatable)
  --refuse-login       refuses every AUTH with 535
  --no-ehlo            answers EHLO with 502, so the client must fall back to HELO
  --silent             accepts connections and never says anything (what the client sends
                       still goes to exchange.log)
  --delay-ms MS        waits MS milliseconds before each reply

AUTH LOGIN (and PLAIN) is offered without TLS; any user name and password are accepted unless
--refuse-login is given. The credentials received go to DIR/auth.log as "user:password".
"""
import argparse
import asyncio
import email
import email.policy
import json
import logging
import os
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

ARGS = None
LOCK = threading.Lock()


def record(name, text, mode="a"):
    with LOCK, open(os.path.join(ARGS.dir, name), mode, encoding="latin-1") as f:
        f.write(text)


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in ARGS.refuse_rcpt:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        mail = {
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "data": envelope.original_content.decode("latin-1"),
        }
        # What a mail reader makes of it: the decoded subject and text.
        try:
            message = email.message_from_bytes(envelope.original_content,
                                               policy=email.policy.default)
            mail["subject"] = str(message["subject"])
            mail["text"] = message.get_content().replace("\r\n", "\n")
        except Exception as e:  # a broken message is itself a finding
            mail["parse_error"] = repr(e)
        tmp = os.path.join(ARGS.dir, "mail-%d.tmp" % self.count)
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(mail, f)
        os.rename(tmp, os.path.join(ARGS.dir, "mail-%d.json" % self.count))
        return "250 Message accepted for delivery"


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        record("auth.log", "%s:%s\n" % (auth_data.login.decode("latin-1"),
                                        auth_data.password.decode("latin-1")))
    if ARGS.refuse_login:
        return AuthResult(success=False, handled=False)  # the server answers 535
    return AuthResult(success=True)


class RecordingSMTP(SMTP):
    def data_received(self, data):
        for line in data.split(b"\n"):
            if line:
                record("exchange.log", "C: " + line.rstrip(b"\r").decode("latin-1") + "\n")
        super().data_received(data)

    async def push(self, status):
        text = status if isinstance(status, str) else status.decode("latin-1")
        if ARGS.delay_ms:
            await asyncio.sleep(ARGS.delay_ms / 1000)
        record("exchange.log", "S: " + text + "\n")
        await super().push(status)

    async def smtp_EHLO(self, hostname):
        if ARGS.no_ehlo:
            await self.push("502 5.5.1 EHLO not implemented")
            return
        await super().smtp_EHLO(hostname)


class Silent(asyncio.Protocol):
    def connection_made(self, transport):
        record("exchange.log", "connected\n")
        self.transport = transport

    def data_received(self, data):
        for line in data.split(b"\n"):
            if line:
                record("exchange.log", "C: " + line.rstrip(b"\r").decode("latin-1") + "\n")


async def serve():
    loop = asyncio.get_running_loop()
    handler = Handler()
    if ARGS.silent:
        factory = Silent
    else:
        def factory():
            return RecordingSMTP(handler, auth_require_tls=False, authenticator=authenticator,
                                 hostname="testsmtp", decode_data=False)
    server = await loop.create_server(factory, host="127.0.0.1", port=0)
    print(server.sockets[0].getsockname()[1], flush=True)

    stdin_closed = loop.create_future()

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            loop.call_soon_threadsafe(stdin_closed.set_result, None)

    threading.Thread(target=watch_stdin, daemon=True).start()
    await stdin_closed
    server.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--refuse-rcpt", action="append", default=[])
    parser.add_argument("--refuse-login", action="store_true")
    parser.add_argument("--no-ehlo", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--delay-ms", type=int, default=0)
    ARGS = parser.parse_args()
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    open(os.path.join(ARGS.dir, "exchange.log"), "a").close()
    asyncio.run(serve())
    os._exit(0)


if __name__ == "__main__":
    main()
