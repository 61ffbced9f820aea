// The page's lint: ESLint's and typescript-eslint's recommended rules, and the
// rules of hooks with their dependency lists, both as errors. The plugin's
// React Compiler rules are left out: the page is not built by that compiler.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module' },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      // `const { dropped: _, ...rest } = value` drops a member on purpose.
      '@typescript-eslint/no-unused-vars': ['error', { ignoreRestSiblings: true }],
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
  },
  // The shared state sits below the screens: it never reaches into a screen's
  // folder, whatever it needs from there belongs in the state itself.
  {
    files: ['src/state/**/*.{ts,tsx}'],
    rules: {
      'no-restricted-imports': [
        'error',
        { patterns: [{ regex: '(^|/)screens(/|$)', message: 'The shared state imports no screen folder.' }] },
      ],
    },
  },
  // The plain script index.html runs before the page's modules.
  {
    files: ['public/**/*.js'],
    languageOptions: { ecmaVersion: 2019, sourceType: 'script', globals: { window: 'readonly', document: 'readonly' } },
  },
);
