// Lint for the editor: TypeScript's recommended rules and the rules of hooks. It runs without
// type information so that it stays quick enough to run before every unit-test pass.
import { defineConfig } from 'eslint/config';
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';

export default defineConfig([
  { ignores: ['dist/', 'node_modules/'] },
  tseslint.configs.recommended,
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      // A missing dependency is a stale closure waiting to happen: every omission is stated at the line.
      'react-hooks/exhaustive-deps': 'error',
    },
  },
  {
    // Logic modules stay free of React so they run and are tested without a page; views live in
    // src/ui and in *.tsx files. The two React contexts outside src/ui are React by nature.
    files: ['src/**/*.ts'],
    ignores: ['src/ui/**', 'src/media/mediaContext.ts', 'src/canvas/toolsLayer.ts'],
    rules: {
      '@typescript-eslint/no-restricted-imports': [
        'error',
        {
          paths: ['react', 'react-dom', 'react-dom/client', 'react-i18next', '@tiptap/react'].map((name) => ({
            name,
            message: 'Logic modules import no React: move the view part into a *View.tsx or src/ui.',
            allowTypeImports: true,
          })),
        },
      ],
    },
  },
  {
    rules: {
      // A leading underscore marks a parameter that an interface requires but this code ignores.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
]);
