"""Throughput of exact token counting: vornex.TiktokenCounter against PyPI tiktoken on the same
corpus and encoding, in one run, with the counts compared.

The corpus (over 1 MB) is made on the machine: English prose from the licence texts every Debian
system carries, Python source from the standard library, and text in non-Latin scripts (CJK,
Cyrillic, Arabic, Devanagari, Thai, Greek) with emoji, built from fixed word lists by a seeded
generator. tiktoken's encodings are built offline from the same published rank data.
"""
import glob
import inspect
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import tiktoken_oracle  # noqa: E402
import vornex  # noqa: E402

MODELS = {"cl100k_base": "gpt-4", "o200k_base": "gpt-4o"}
ROUNDS = 5


def prose():
    parts = []
    for path in sorted(glob.glob("/usr/share/common-licenses/*")):
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                parts.append(f.read())
    return "\n".join(parts)


def code():
    import asyncio
    import collections
    import email.message
    import json as json_module
    import logging
    import typing

    return "\n".join(inspect.getsource(m) for m in (asyncio.base_events, collections, email.message,
                                                    json_module.decoder, logging, typing))


def scripts(size):
    words = {
        "zh": "的 一 是 不 了 人 我 在 有 他 这 中 大 来 上 国 个 到 说 们 为 子 和 你 地 出 道 也 时 年 得 就 那 要 下 以 生 会 自 着 去 之 过 家 学 对 可 她 里 后 小 么 心 多 天 而 能 好 都 然 没 日 于 起 还 发 成 事 只 作 当 想 看 文 无 开 手 十 用 主 行 方 又 如 前 所 本 见 经 头 面 公 同 三 已 老 从 动 两 长 知 民 样 现 分 将 外 但 身 些 与 高 意 进 把 法 此 实 回 二 理 美 点 月 明 其 种 声 全 工 己 话 儿 者 向 情 部 正 名 定 女 问 力 机 给 等 几 很 业 最 间 新 什 打 便 位 因 重 被 走 电 四 第 门 相 次 东 政 海 口 使 教 西 再 平 真 听 世 气 信 北 少 关 并 内 加 化 由 却 代 军 产 入 先 山 五 太 水 万 市 眼 体 别 处 总 才 场 师 书 比 住 员 九 笑 性 通 目 华 报 立 马 命 张 活 难 神 数 件 安 表 原 车 白 应 路 期 叫 死 常 提 感 金 何 更 反 合 放 做 系 计 或 司 利 受 光 王 果 亲 界 及 今 京 务 制 解 各 任 至 清 物 台 象 记 边 共 风 战 干 接 它 许 八 特 觉 望 直 服 毛 林 题 建 南 度 统 色 字 请 交 爱 让 认 算 论 百 吃 义 科 怎 元 社 术 结 六 功 指 思 非 流 每 青 管 夫 连 远 资 队 跟 带 花 快 条 院 变 联 言 权 往 展 该 领 传 近 留 红 治 决 周 保 达 办 运 武 半 候 七 必 城 父 强 步 完 革 深 区 即 求 品 士 转 量 空 甚 众 技 轻 程 告 江 语 英 基 派 满 式 李 息 写 呢 识 极 令 黄 德 收 脸 钱 党 倒 未 持 取 设 始 版 双 历 越 史 商 千 片 容 研 像 找 友 孩 站 广 改 议 形 委 早 房 音 火 际 则 首 单 据 导 影 失 拿 网 香 似 斯 专 石 若 兵 弟 谁 校 读 志 飞 观 争 究 包 组 造 落 视 济 喜 离 虽 坐 集 编 宝 谈 府 拉 黑 且 随 格 尽 剑 讲 布 杀 微 怕 母 调 局 根 曾 准 团 段 终 乐 切 级 克 精 哪 官 示 冷 域 读".split(),
        "ja": "これは 日本語の テキスト です。 カタカナ ひらがな 漢字 東京 大阪 明日 天気 晴れ 雨 会議 資料 確認 お願い します ありがとう ございます".split(),
        "ru": "Привет мир это пример текста на русском языке который содержит разные слова и знаки препинания Москва Санкт-Петербург".split(),
        "ar": "مرحبا بالعالم هذا مثال على نص باللغة العربية يحتوي على كلمات مختلفة وعلامات ترقيم القاهرة".split(),
        "hi": "नमस्ते दुनिया यह हिंदी भाषा में एक उदाहरण पाठ है जिसमें अलग अलग शब्द हैं दिल्ली मुंबई".split(),
        "th": "สวัสดี ชาวโลก นี่คือ ตัวอย่าง ข้อความ ภาษาไทย กรุงเทพ".split(),
        "el": "Γειά σου κόσμε αυτό είναι ένα παράδειγμα κειμένου στα ελληνικά Αθήνα".split(),
        "emoji": "😀 😂 👍🏽 👨‍👩‍👧‍👦 🇯🇵 🇫🇷 ✨ 🎉 🏳️‍🌈 ❤️".split(),
    }
    rng = random.Random(1)
    out, total = [], 0
    while total < size:
        lang = rng.choice(list(words))
        sep = "" if lang in ("zh", "ja", "th") else " "
        sentence = sep.join(rng.choice(words[lang]) for _ in range(rng.randint(5, 25)))
        sentence += rng.choice(["。", ". ", "! ", "? ", "\n", "\n\n", ", "])
        out.append(sentence)
        total += len(sentence.encode())
    return "".join(out)


def corpus():
    text = prose() + "\n" + code()
    return text + "\n" + scripts(len(text.encode()) // 2)


def best_of(fn, rounds):
    best = float("inf")
    result = None
    for _ in range(rounds):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    text = corpus()
    size = len(text.encode())
    assert size >= 1_000_000, size
    print(f"corpus: {size / 1e6:.2f} MB, {len(text)} characters")
    rows = []
    for encoding, model in MODELS.items():
        enc = tiktoken_oracle.encoding(encoding)
        counter = vornex.TiktokenCounter(model=model)
        enc.encode(text[:1000], allowed_special="all")
        counter.count_tokens(text[:1000])
        t_tik, n_tik = best_of(lambda: len(enc.encode(text, allowed_special="all")), ROUNDS)
        t_vx, n_vx = best_of(lambda: counter.count_tokens(text), ROUNDS)
        rows.append({
            "encoding": encoding,
            "tokens": n_vx,
            "counts_equal": n_vx == n_tik,
            "vornex_tokens_per_s": round(n_vx / t_vx),
            "tiktoken_tokens_per_s": round(n_tik / t_tik),
            "ratio": round((n_vx / t_vx) / (n_tik / t_tik), 2),
        })
        print(f"{encoding:12} tokens {n_vx} (tiktoken {n_tik}, {'equal' if n_vx == n_tik else 'DIFFERENT'}): "
              f"vornex {n_vx / t_vx / 1e6:.2f} M tok/s, tiktoken {n_tik / t_tik / 1e6:.2f} M tok/s, "
              f"ratio {(n_vx / t_vx) / (n_tik / t_tik):.2f}")
    print(json.dumps(rows))
    if not all(r["counts_equal"] for r in rows):
        sys.exit("token counts differ from tiktoken")


if __name__ == "__main__":
    main()
