// What a text material of a draft says: plain content, or the "text" of rich-text JSON.
export function textOf(material) {
  const content = material?.content ?? '';
  try {
    const parsed = JSON.parse(content);
    if (parsed && typeof parsed.text === 'string') return parsed.text;
  } catch { /* plain text */ }
  return content;
}
